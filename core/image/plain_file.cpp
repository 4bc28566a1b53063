#include "core/image/plain_file.h"

#include "core/image/allocated_ranges.h"
#include "core/image/image_errors.h"

namespace kd {

PlainFileWriter::PlainFileWriter(std::string path, ImageFile file, std::uint64_t size,
                                 std::uint32_t sector_size, bool sparse)
    : path_(std::move(path)),
      file_(std::move(file)),
      size_(size),
      sector_size_(sector_size),
      sparse_(sparse) {}

Result<void> PlainFileWriter::write_at(std::uint64_t offset, std::span<const std::byte> bytes) {
    if (!range_within(offset, bytes.size(), size_)) return fail(beyond_end_error());
    return file_.write_at(offset, bytes);
}

Result<void> PlainFileWriter::read_at(std::uint64_t offset, std::span<std::byte> buffer) {
    if (!range_within(offset, buffer.size(), size_)) return fail(beyond_end_error());
    return file_.read_exact_at(offset, buffer);
}

AllocatedRanges PlainFileWriter::allocated_ranges() {
    auto length = file_.length();
    if (!length) return std::nullopt;
    return file_allocated_ranges(file_.handle(), *length, size_);
}

Result<WriterState> PlainFileWriter::checkpoint() {
    if (auto r = file_.flush(); !r) return fail(r.error());
    auto length = file_.length();
    if (!length) return fail(length.error());
    WriterState state;
    state.file_length = *length;
    return state;
}

Result<void> PlainFileWriter::forget_beyond(std::uint64_t frontier, std::uint64_t) {
    auto length = file_.length();
    if (!length) return fail(length.error());
    if (auto r = file_.set_length(std::min(frontier, size_)); !r) return r;
    return file_.set_length(*length);
}

PlainFileSource::PlainFileSource(ImageFile file, std::uint64_t file_length, std::uint64_t size)
    : file_(std::move(file)), file_length_(file_length), size_(size) {}

Result<void> PlainFileSource::read_at(std::uint64_t offset, std::span<std::byte> buffer) {
    if (!range_within(offset, buffer.size(), size_)) return fail(beyond_end_error());
    return file_.read_exact_at(offset, buffer);
}

Result<AllocatedRanges> PlainFileSource::allocated_ranges() {
    return file_allocated_ranges(file_.handle(), file_length_, size_);
}

}  // namespace kd
