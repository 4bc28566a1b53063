#include "tests/support/native_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

namespace kd::test {

std::vector<std::byte> read_native_file(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return {};
    return read_native_range(path, 0, static_cast<std::size_t>(size));
}

std::vector<std::byte> read_native_range(const std::filesystem::path& path, std::uint64_t offset,
                                         std::size_t length) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::vector<std::byte> bytes(length);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n =
            ::pread(fd, bytes.data() + done, length - done, static_cast<off_t>(offset + done));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    bytes.resize(done);
    return bytes;
}

void write_native_file(const std::filesystem::path& path, std::uint64_t offset,
                       const std::vector<std::byte>& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot open " + path.string());
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    ::close(fd);
    if (n != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("short write");
}

std::vector<std::byte> bytes_of(std::string_view text) {
    std::vector<std::byte> v(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
        v[i] = static_cast<std::byte>(text[i]);
    return v;
}

}  // namespace kd::test
