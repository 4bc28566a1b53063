#include "core/image/compressed_writer.h"

#include <algorithm>
#include <cstring>

#include "core/image/continued_file.h"
#include "core/image/image_errors.h"

namespace kd {
namespace {

// Pending units beyond this are stored, lowest first: writes that wander (a pass that revisits
// the disk) keep memory bounded, and a unit stored too early is only read back and stored again.
constexpr std::size_t most_pending = 16;

}  // namespace

CompressedImageWriter::CompressedImageWriter(ImageFile file, std::uint64_t size,
                                             std::uint32_t sector_size, std::size_t unit_bytes,
                                             DeflateFraming framing, bool keep_only_smaller)
    : file_(std::move(file)),
      size_(size),
      sector_size_(sector_size),
      unit_bytes_(unit_bytes),
      pool_(framing, unit_bytes, keep_only_smaller) {}

Result<void> CompressedImageWriter::write_at(std::uint64_t offset,
                                             std::span<const std::byte> bytes) {
    if (!range_within(offset, bytes.size(), size_)) return fail(beyond_end_error());
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::uint64_t at = offset + done;
        const std::uint64_t unit = at / unit_bytes_;
        const std::size_t within = static_cast<std::size_t>(at % unit_bytes_);
        const std::size_t length = std::min(unit_bytes_ - within, bytes.size() - done);
        auto found = pending_.find(unit);
        if (found == pending_.end()) {
            // The copy has moved past the units below this one: they are complete.
            while (!pending_.empty() && (pending_.begin()->first < unit ||
                                         pending_.size() >= most_pending)) {
                auto node = pending_.extract(pending_.begin());
                if (auto r = submit(std::move(node.mapped())); !r) return r;
            }
            std::unique_ptr<CompressionJob> job;
            if (within == 0 && length == unit_bytes_ && !queued_.contains(unit)) {
                job = pool_.job();  // overwritten whole: what it held does not matter
                job->unit = unit;
            } else {
                auto opened = open_unit(unit);
                if (!opened) return fail(opened.error());
                job = std::move(*opened);
            }
            found = pending_.emplace(unit, std::move(job)).first;
        }
        std::memcpy(found->second->input.data() + within, bytes.data() + done, length);
        done += length;
    }
    return store_done(false);
}

Result<void> CompressedImageWriter::read_at(std::uint64_t offset, std::span<std::byte> buffer) {
    if (!range_within(offset, buffer.size(), size_)) return fail(beyond_end_error());
    std::size_t done = 0;
    while (done < buffer.size()) {
        const std::uint64_t at = offset + done;
        const std::uint64_t unit = at / unit_bytes_;
        const std::size_t within = static_cast<std::size_t>(at % unit_bytes_);
        const std::size_t length = std::min(unit_bytes_ - within, buffer.size() - done);
        if (auto r = read_unit(unit, within, buffer.subspan(done, length)); !r) return r;
        done += length;
    }
    return {};
}

Result<void> CompressedImageWriter::finish() {
    while (!pending_.empty()) {
        auto node = pending_.extract(pending_.begin());
        if (auto r = submit(std::move(node.mapped())); !r) return r;
    }
    if (auto r = store_all(); !r) return r;
    if (auto r = write_index(); !r) return r;
    if (auto r = out_.flush(); !r) return r;
    return file_.flush();
}

Result<WriterState> CompressedImageWriter::checkpoint() {
    while (!pending_.empty()) {
        auto node = pending_.extract(pending_.begin());
        if (auto r = submit(std::move(node.mapped())); !r) return fail(r.error());
    }
    if (auto r = store_all(); !r) return fail(r.error());
    if (auto r = out_.flush(); !r) return fail(r.error());
    if (auto r = file_.flush(); !r) return fail(r.error());
    return index_state();
}

Result<void> CompressedImageWriter::forget_beyond(std::uint64_t frontier, std::uint64_t) {
    if (auto r = file_.set_length(continued_length_); !r) return r;
    return clear_beyond_frontier(*this, frontier);
}

std::optional<ImageCreateError> CompressedImageWriter::restore(const WriterState& state) {
    if (!take_up_index(state)) return placement_mismatch();
    continued_length_ = state.file_length;
    out_.continue_at(state.file_length);
    return std::nullopt;
}

Result<void> CompressedImageWriter::submit(std::unique_ptr<CompressionJob> job) {
    while (pool_.queued() >= pool_.capacity()) {
        if (auto r = store_done(true); !r) return r;
    }
    queued_.insert(job->unit);
    pool_.submit(std::move(job));
    return {};
}

// Stores the finished units at the front of the queue; with `wait`, at least one.
Result<void> CompressedImageWriter::store_done(bool wait) {
    while (auto job = pool_.next_done(wait)) {
        wait = false;
        queued_.erase(job->unit);
        auto stored = store(*job);
        pool_.recycle(std::move(job));
        if (!stored) return stored;
    }
    return {};
}

Result<void> CompressedImageWriter::store_all() {
    while (pool_.queued() > 0) {
        if (auto r = store_done(true); !r) return r;
    }
    return {};
}

Result<std::unique_ptr<CompressionJob>> CompressedImageWriter::open_unit(std::uint64_t unit) {
    auto job = pool_.job();
    job->unit = unit;
    if (auto r = read_unit(unit, 0, job->input); !r) return fail(r.error());
    return job;
}

Result<void> CompressedImageWriter::read_unit(std::uint64_t unit, std::size_t within,
                                              std::span<std::byte> out) {
    if (auto found = pending_.find(unit); found != pending_.end()) {
        std::memcpy(out.data(), found->second->input.data() + within, out.size());
        return {};
    }
    if (queued_.contains(unit)) {
        if (auto r = store_all(); !r) return r;
    }
    if (!holds(unit)) {
        std::memset(out.data(), 0, out.size());
        return {};
    }
    if (auto r = out_.flush(); !r) return r;
    loaded_.resize(unit_bytes_);
    if (auto r = load(unit, loaded_); !r) return r;
    std::memcpy(out.data(), loaded_.data() + within, out.size());
    return {};
}

}  // namespace kd
