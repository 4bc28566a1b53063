#include "core/record/text_file.h"

#include <span>

#include "platform/sys.h"

namespace kd {
namespace {

Result<void> write_all(sys::Handle file, std::string_view text) {
    sys::Host& h = sys::host();
    std::span<const std::byte> rest = std::as_bytes(std::span(text.data(), text.size()));
    while (!rest.empty()) {
        auto n = h.write_file(file, rest);
        if (!n) return fail(n.error());
        if (*n == 0) return fail(win32_error(win32::ERROR_WRITE_FAULT));
        rest = rest.subspan(*n);
    }
    return {};
}

}  // namespace

Result<void> write_text_file(const std::string& path, std::string_view text) {
    sys::Host& h = sys::host();
    auto handle = h.create_file(path, sys::GENERIC_WRITE, sys::FILE_SHARE_READ, sys::CREATE_ALWAYS,
                                sys::FILE_ATTRIBUTE_NORMAL);
    if (!handle) return fail(handle.error());
    sys::OwnedHandle file(*handle);
    return write_all(file.get(), text);
}

Result<void> replace_text_file(const std::string& path, std::string_view text) {
    sys::Host& h = sys::host();
    const std::string fresh = path + ".new";
    {
        auto handle = h.create_file(fresh, sys::GENERIC_WRITE, 0, sys::CREATE_ALWAYS,
                                    sys::FILE_ATTRIBUTE_NORMAL);
        if (!handle) return fail(handle.error());
        sys::OwnedHandle file(*handle);
        if (auto r = write_all(file.get(), text); !r) return r;
        if (auto r = h.flush_file_buffers(file.get()); !r) return r;
    }
    return h.replace_file(fresh, path);
}

Result<std::string> read_text_file(const std::string& path, std::uint64_t max_bytes) {
    sys::Host& h = sys::host();
    auto handle = h.create_file(path, sys::GENERIC_READ, sys::FILE_SHARE_READ | sys::FILE_SHARE_WRITE,
                                sys::OPEN_EXISTING, sys::FILE_ATTRIBUTE_NORMAL);
    if (!handle) return fail(handle.error());
    sys::OwnedHandle file(*handle);
    auto size = h.file_size(file.get());
    if (!size) return fail(size.error());
    if (*size < 0 || static_cast<std::uint64_t>(*size) > max_bytes)
        return fail(win32_error(223));  // ERROR_FILE_TOO_LARGE
    std::string text(static_cast<std::size_t>(*size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        auto n = h.read_file(file.get(), std::as_writable_bytes(std::span(text)).subspan(done));
        if (!n) return fail(n.error());
        if (*n == 0) break;
        done += *n;
    }
    text.resize(done);
    return text;
}

}  // namespace kd
