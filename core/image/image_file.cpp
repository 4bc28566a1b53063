#include "core/image/image_file.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "core/image/image_errors.h"
#include "core/win/device_handle.h"

namespace kd {
namespace {

// The largest transfer handed to one system call (its count is 32-bit).
constexpr std::size_t max_transfer = std::size_t{1} << 30;

std::span<const std::byte> zeros() {
    static const std::array<std::byte, 1 << 20> block{};
    return block;
}

}  // namespace

ImageFile::Borrow::Borrow(std::atomic<bool>& busy) : busy_(busy) {
    if (busy_.exchange(true, std::memory_order_acquire)) std::abort();
}
ImageFile::Borrow::~Borrow() {
    busy_.store(false, std::memory_order_release);
}

Result<ImageFile> ImageFile::open(const std::string& path, std::uint32_t access,
                                  std::uint32_t disposition) {
    auto h = sys::host().create_file(path, access, sys::share_all, disposition,
                                     sys::FILE_ATTRIBUTE_NORMAL);
    if (!h) return fail(h.error());
    return ImageFile(*h, path, access);
}

Result<void> ImageFile::reopen() {
    auto h = sys::host().create_file(path_, access_, sys::share_all, sys::OPEN_EXISTING,
                                     sys::FILE_ATTRIBUTE_NORMAL);
    if (!h) return fail(h.error());
    handle_ = sys::OwnedHandle(*h);  // closes the cut-off handle
    if (reconnects_ != UINT32_MAX) ++reconnects_;
    return {};
}

template <class Attempt>
auto ImageFile::with_reconnects(Attempt attempt) -> decltype(attempt()) {
    for (std::uint32_t tries = 0;; ++tries) {
        auto done = attempt();
        if (done || !is_network_drop(done.error().win32_code()) || tries >= network_retries)
            return done;
        sys::host().sleep_ms(network_retry_wait_ms(tries));
        (void)reopen();  // a failed reopen makes the next attempt fail, and count
    }
}

Result<ImageFile> ImageFile::create_new(const std::string& path) {
    auto f = open(path, sys::GENERIC_READ | sys::GENERIC_WRITE, sys::CREATE_NEW);
    if (f) f->behind_ = std::make_unique<WriteBehind>(path);
    return f;
}

Result<ImageFile> ImageFile::create_always(const std::string& path) {
    return open(path, sys::GENERIC_READ | sys::GENERIC_WRITE, sys::CREATE_ALWAYS);
}

Result<ImageFile> ImageFile::open_write(const std::string& path) {
    auto f = open(path, sys::GENERIC_READ | sys::GENERIC_WRITE, sys::OPEN_EXISTING);
    if (f) f->behind_ = std::make_unique<WriteBehind>(path);
    return f;
}

Result<ImageFile> ImageFile::open_read(const std::string& path) {
    return open(path, sys::GENERIC_READ, sys::OPEN_EXISTING);
}

ImageFile::ImageFile(ImageFile&& other) noexcept
    : handle_(std::move(other.handle_)),
      path_(std::move(other.path_)),
      access_(other.access_),
      short_reads_(other.short_reads_),
      reconnects_(other.reconnects_),
      behind_(std::move(other.behind_)) {}

ImageFile& ImageFile::operator=(ImageFile&& other) noexcept {
    handle_ = std::move(other.handle_);
    path_ = std::move(other.path_);
    access_ = other.access_;
    short_reads_ = other.short_reads_;
    reconnects_ = other.reconnects_;
    behind_ = std::move(other.behind_);
    return *this;
}

Result<std::size_t> ImageFile::read_up_to_at(std::uint64_t offset, std::span<std::byte> buffer) {
    Borrow borrow(busy_);
    std::size_t done = 0;
    return with_reconnects([&]() -> Result<std::size_t> {
        while (done < buffer.size()) {
            const std::size_t want = std::min(buffer.size() - done, max_transfer);
            auto n =
                sys::host().read_file_at(handle_.get(), offset + done, buffer.subspan(done, want));
            if (!n) return fail(n.error());
            if (*n == 0) break;
            done += *n;
            if (*n < want && done < buffer.size()) ++short_reads_;
        }
        return done;
    });
}

Result<void> ImageFile::read_exact_at(std::uint64_t offset, std::span<std::byte> buffer) {
    auto n = read_up_to_at(offset, buffer);
    if (!n) return fail(n.error());
    if (*n < buffer.size()) return fail(invalid_data_error());
    return {};
}

Result<void> ImageFile::write_at(std::uint64_t offset, std::span<const std::byte> bytes) {
    Borrow borrow(busy_);
    std::size_t done = 0;
    return with_reconnects([&]() -> Result<void> {
        while (done < bytes.size()) {
            const std::size_t want = std::min(bytes.size() - done, max_transfer);
            auto n =
                sys::host().write_file_at(handle_.get(), offset + done, bytes.subspan(done, want));
            if (!n) return fail(n.error());
            if (*n == 0) return fail(invalid_data_error());
            done += *n;
        }
        if (behind_) behind_->wrote(bytes.size());
        return {};
    });
}

Result<void> ImageFile::write_zeros_at(std::uint64_t offset, std::uint64_t length) {
    while (length > 0) {
        const auto piece = zeros().first(
            static_cast<std::size_t>(std::min<std::uint64_t>(length, zeros().size())));
        if (auto r = write_at(offset, piece); !r) return r;
        offset += piece.size();
        length -= piece.size();
    }
    return {};
}

Result<void> ImageFile::set_length(std::uint64_t length) {
    Borrow borrow(busy_);
    return with_reconnects([&]() -> Result<void> {
        auto pos = sys::host().set_file_pointer(handle_.get(), static_cast<std::int64_t>(length),
                                                sys::SeekFrom::Begin);
        if (!pos) return fail(pos.error());
        return sys::host().set_end_of_file(handle_.get());
    });
}

Result<std::uint64_t> ImageFile::length() {
    Borrow borrow(busy_);
    return with_reconnects([&]() -> Result<std::uint64_t> {
        auto n = sys::host().file_size(handle_.get());
        if (!n) return fail(n.error());
        return static_cast<std::uint64_t>(*n);
    });
}

bool ImageFile::mark_sparse() {
    Borrow borrow(busy_);
    return sys::host().device_io_control(handle_.get(), sys::FSCTL_SET_SPARSE, {}, 0).has_value();
}

Result<void> ImageFile::flush() {
    Borrow borrow(busy_);
    if (behind_) {
        if (auto r = behind_->settle(); !r) return r;
    }
    return with_reconnects([&] { return sys::host().flush_file_buffers(handle_.get()); });
}

}  // namespace kd
