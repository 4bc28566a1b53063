#include "platform/emulated/vdisk/backing_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/emulated/error_texts.h"
#include "platform/emulated/fault_plan.h"

namespace kd::emulated::vdisk {
namespace {

Error errno_error(int err) {
    return win32_error(win32_from_errno(err));
}

// Takes the lock without waiting: someone else holding it the other way is a sharing violation.
Result<void> lock(int fd, bool exclusive) {
    while (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return fail(win32_error(win32::ERROR_SHARING_VIOLATION));
        return fail(errno_error(errno));
    }
    return {};
}

}  // namespace

Result<BackingFile> BackingFile::open(const std::filesystem::path& path, bool writable) {
    const int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return fail(errno_error(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(win32_error(win32::ERROR_ACCESS_DENIED));
    }
    if (auto locked = lock(fd, writable); !locked) {
        ::close(fd);
        return fail(locked.error());
    }
    return BackingFile(fd, path, writable);
}

Result<BackingFile> BackingFile::create_new(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return fail(errno_error(errno));
    if (auto locked = lock(fd, true); !locked) {
        ::close(fd);
        return fail(locked.error());
    }
    return BackingFile(fd, path, true);
}

BackingFile::BackingFile(BackingFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      writable_(other.writable_),
      faults_(other.faults_) {}

BackingFile& BackingFile::operator=(BackingFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        writable_ = other.writable_;
        faults_ = other.faults_;
    }
    return *this;
}

BackingFile::~BackingFile() {
    if (fd_ >= 0) ::close(fd_);  // also releases the lock
}

Result<void> BackingFile::read(std::uint64_t offset, std::span<std::byte> buffer) const {
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t n = ::pread(fd_, buffer.data() + done, buffer.size() - done,
                                  static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno_error(errno));
        if (n == 0) return fail(win32_error(win32::ERROR_HANDLE_EOF));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Result<void> BackingFile::write(std::uint64_t offset, std::span<const std::byte> data) {
    if (!writable_) return fail(win32_error(win32::ERROR_ACCESS_DENIED));
    const FaultTarget target{std::nullopt, fault_path(path_)};
    std::size_t done = 0;
    while (done < data.size()) {
        std::size_t count = data.size() - done;
        if (faults_) {
            auto allowed = faults_->transfer(target, WriteTransfer, offset + done, count);
            if (!allowed) return fail(allowed.error());
            count = *allowed;
            if (faults_->drops_write(target, offset + done, count)) {
                done += count;
                continue;
            }
        }
        const ssize_t n = ::pwrite(fd_, data.data() + done, count,
                                   static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno_error(errno));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Result<void> BackingFile::can_grow_to(std::uint64_t length) {
    if (!writable_) return fail(win32_error(win32::ERROR_ACCESS_DENIED));
    if (faults_) return faults_->grow(FaultTarget{std::nullopt, fault_path(path_)}, length);
    return {};
}

Result<void> BackingFile::extend_to(std::uint64_t length) {
    if (auto r = can_grow_to(length); !r) return r;
    if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return fail(errno_error(errno));
    return {};
}

Result<std::uint64_t> BackingFile::length() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(errno_error(errno));
    return static_cast<std::uint64_t>(st.st_size);
}

Result<void> BackingFile::sync() {
    if (!writable_) return {};
    if (faults_) {
        if (auto r = faults_->flush(FaultTarget{std::nullopt, fault_path(path_)}); !r) return r;
    }
    if (::fdatasync(fd_) != 0) return fail(errno_error(errno));
    return {};
}

}  // namespace kd::emulated::vdisk
