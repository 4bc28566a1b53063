#include "core/exclude/file_clusters.h"

#include <cstdint>

#include "platform/byte_order.h"
#include "platform/sys.h"

namespace kd {

namespace {

constexpr std::size_t header_bytes = 16;  // ExtentCount (padded to 8), StartingVcn
constexpr std::size_t extent_bytes = 16;  // NextVcn, Lcn

}  // namespace

Result<std::vector<ByteRange>> file_cluster_ranges(const std::string& path,
                                                   std::uint64_t cluster_size) {
    auto opened = sys::host().create_file(path, sys::FILE_READ_ATTRIBUTES,
                                          sys::FILE_SHARE_READ | sys::FILE_SHARE_WRITE |
                                              sys::FILE_SHARE_DELETE,
                                          sys::OPEN_EXISTING, sys::FILE_FLAG_BACKUP_SEMANTICS);
    if (!opened) return fail(opened.error());
    const sys::OwnedHandle file(*opened);

    std::vector<ByteRange> ranges;
    std::int64_t vcn = 0;
    for (;;) {
        alignas(8) std::byte input[8];
        bytes::store_le<std::int64_t>(input, vcn);
        auto reply = sys::host().device_io_control(file.get(), sys::FSCTL_GET_RETRIEVAL_POINTERS,
                                                   input, retrieval_pointers_buffer_bytes);
        if (!reply) {
            if (reply.error().win32_code() == win32::ERROR_HANDLE_EOF) return ranges;
            return fail(reply.error());
        }
        const std::vector<std::byte>& out = reply->output;
        if (out.size() < header_bytes) return fail(win32_error(win32::ERROR_INVALID_DATA));
        const std::uint32_t count = bytes::load_le<std::uint32_t>(out.data());
        if (count > (out.size() - header_bytes) / extent_bytes)
            return fail(win32_error(win32::ERROR_INVALID_DATA));
        std::int64_t previous = bytes::load_le<std::int64_t>(out.data() + 8);
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::byte* e = out.data() + header_bytes + i * extent_bytes;
            const std::int64_t next = bytes::load_le<std::int64_t>(e);
            const std::int64_t lcn = bytes::load_le<std::int64_t>(e + 8);
            if (next <= previous) return fail(win32_error(win32::ERROR_INVALID_DATA));
            if (lcn >= 0) {
                const auto clusters = static_cast<std::uint64_t>(next - previous);
                if (static_cast<std::uint64_t>(lcn) + clusters > UINT64_MAX / cluster_size)
                    return fail(win32_error(win32::ERROR_INVALID_DATA));
                const auto start = static_cast<std::uint64_t>(lcn) * cluster_size;
                ranges.push_back({start, start + clusters * cluster_size});
            }
            previous = next;
        }
        if (!reply->more_data) return ranges;
        // The next call starts where this answer's last extent ends; an answer without an
        // extent cannot move on.
        if (count == 0 || previous <= vcn) return fail(win32_error(win32::ERROR_INVALID_DATA));
        vcn = previous;
    }
}

}  // namespace kd
