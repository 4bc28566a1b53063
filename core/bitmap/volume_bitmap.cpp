#include "core/bitmap/volume_bitmap.h"

#include <bit>
#include <cstring>
#include <optional>

#include "core/bitmap/byte_ranges.h"
#include "core/win/aligned_buffer.h"
#include "platform/byte_order.h"

namespace kd {

namespace {

constexpr std::size_t boot_read_bytes = 4096;
constexpr std::size_t answer_header_bytes = 16;  // StartingLcn, BitmapSize
constexpr std::size_t shortest_answer = 24;

bool power_of_two(std::uint32_t v) { return v != 0 && std::has_single_bit(v); }

// Adds the runs of set bits of one answer: `bits` describe `count` clusters from `first`.
void add_set_runs(std::span<const std::byte> bits, std::uint64_t first, std::uint64_t count,
                  std::uint64_t cluster, std::vector<ByteRange>& used) {
    std::uint64_t i = 0;
    std::optional<std::uint64_t> run_start;
    auto close_run = [&](std::uint64_t end) {
        if (run_start) append_range(used, (first + *run_start) * cluster, (first + end) * cluster);
        run_start.reset();
    };
    while (i < count) {
        // Whole bytes that are all clear or all set pass at once.
        if (i % 8 == 0 && count - i >= 8) {
            const auto byte = std::to_integer<std::uint8_t>(bits[i / 8]);
            if (byte == 0x00) {
                close_run(i);
                i += 8;
                continue;
            }
            if (byte == 0xFF) {
                if (!run_start) run_start = i;
                i += 8;
                continue;
            }
        }
        const bool set = (std::to_integer<std::uint8_t>(bits[i / 8]) >> (i % 8)) & 1u;
        if (set && !run_start) run_start = i;
        if (!set) close_run(i);
        ++i;
    }
    close_run(count);
}

}  // namespace

std::expected<std::uint32_t, BitmapError> ntfs_cluster_size(std::span<const std::byte> boot) {
    if (boot.size() < 14 || std::memcmp(boot.data() + 3, "NTFS    ", 8) != 0)
        return std::unexpected(not_ntfs_error());
    const std::uint32_t bytes_per_sector = bytes::load_le<std::uint16_t>(boot.data() + 11);
    const std::uint32_t sectors_per_cluster = std::to_integer<std::uint8_t>(boot[13]);
    if (!power_of_two(bytes_per_sector) || !power_of_two(sectors_per_cluster))
        return std::unexpected(geometry_error(bytes_per_sector, sectors_per_cluster));
    return bytes_per_sector * sectors_per_cluster;
}

std::expected<UsedClusters, BitmapError> read_used_ranges(DeviceHandle& volume,
                                                         std::uint64_t length,
                                                         std::uint32_t buffer_bytes) {
    AlignedBuffer boot(boot_read_bytes);
    if (auto read = volume.read_at(0, boot.bytes()); !read)
        return std::unexpected(boot_sector_unreadable_error(read.error()));
    auto cluster = ntfs_cluster_size(boot.bytes());
    if (!cluster) return std::unexpected(cluster.error());
    const std::uint64_t c = *cluster;

    std::vector<ByteRange> used;
    std::uint64_t next = 0;
    std::uint64_t bitmap_end = 0;  // StartingLcn + BitmapSize of the last answer
    for (;;) {
        alignas(8) std::byte input[8];
        bytes::store_le<std::uint64_t>(input, next);
        auto reply = sys::host().device_io_control(volume.get(), sys::FSCTL_GET_VOLUME_BITMAP,
                                                   input, buffer_bytes);
        if (!reply) return std::unexpected(bitmap_unreadable_error(reply.error()));
        const std::vector<std::byte>& out = reply->output;
        if (out.size() < shortest_answer)
            return std::unexpected(bitmap_unreadable_error(win32_error(win32::ERROR_INVALID_DATA)));
        const std::uint64_t s = bytes::load_le<std::uint64_t>(out.data());
        const std::uint64_t n = bytes::load_le<std::uint64_t>(out.data() + 8);
        const std::uint64_t room = 8 * static_cast<std::uint64_t>(out.size() - answer_header_bytes);
        const std::uint64_t described = std::min(n, room);
        add_set_runs(std::span(out).subspan(answer_header_bytes), s, described, c, used);
        bitmap_end = s + n;
        const std::uint64_t described_end = s + described;
        if (described_end >= s + n) break;
        // An answer that does not move past the cluster asked for would be asked again forever;
        // one that already reaches the volume's end has nothing more to give.
        if (described_end <= next)
            return std::unexpected(bitmap_unreadable_error(win32_error(win32::ERROR_INVALID_DATA)));
        if (described_end * c >= length) break;
        next = described_end;
    }
    // The bitmap ends at the last whole cluster: what lies beyond it is copied as used.
    const std::uint64_t e = bitmap_end * c;
    if (e < length) append_range(used, e, length);
    clip_ranges(used, length);
    return UsedClusters{*cluster, std::move(used)};
}

}  // namespace kd
