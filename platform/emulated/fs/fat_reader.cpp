#include "platform/emulated/fs/fat_reader.h"

#include <algorithm>
#include <bit>
#include <vector>

#include "platform/byte_order.h"

namespace kd::emulated::fs {
namespace {

using bytes::field_le;

constexpr std::uint32_t fsinfo_lead = 0x41615252, fsinfo_struct = 0x61417272,
                        fsinfo_trail = 0xAA550000;
constexpr std::uint32_t unknown_count = 0xFFFFFFFFu;
constexpr std::size_t fat_chunk = 1 << 20;

}  // namespace

Result<FatLayout> fat_layout(const ReadVolume& read) {
    std::vector<std::byte> boot(512);
    if (auto ok = read(0, boot); !ok) return fail(ok.error());
    const auto sector = field_le<std::uint16_t>(boot, 11);
    const auto per_cluster = field_le<std::uint8_t>(boot, 13);
    const auto reserved = field_le<std::uint16_t>(boot, 14);
    const auto fats = field_le<std::uint8_t>(boot, 16);
    const auto root_entries = field_le<std::uint16_t>(boot, 17);
    const std::uint32_t total_sectors = field_le<std::uint16_t>(boot, 19) != 0
                                            ? field_le<std::uint16_t>(boot, 19)
                                            : field_le<std::uint32_t>(boot, 32);
    const std::uint32_t fat_sectors = field_le<std::uint16_t>(boot, 22) != 0
                                          ? field_le<std::uint16_t>(boot, 22)
                                          : field_le<std::uint32_t>(boot, 36);
    if (field_le<std::uint16_t>(boot, 510) != 0xAA55 || sector < 512 || sector > 4096 ||
        !std::has_single_bit(sector) || per_cluster == 0 || !std::has_single_bit(per_cluster) ||
        reserved == 0 || fats == 0 || fat_sectors == 0)
        return fail(unrecognized_volume());
    const std::uint64_t root_sectors = (std::uint64_t{root_entries} * 32 + sector - 1) / sector;
    const std::uint64_t data_start = reserved + std::uint64_t{fats} * fat_sectors + root_sectors;
    if (data_start >= total_sectors) return fail(unrecognized_volume());
    FatLayout layout;
    layout.clusters = (total_sectors - data_start) / per_cluster;
    layout.cluster_size = std::uint64_t{per_cluster} * sector;
    layout.entry_bits = layout.clusters < 4085 ? 12 : layout.clusters < 65525 ? 16 : 32;
    layout.fat_at = std::uint64_t{reserved} * sector;
    if ((layout.clusters + 2) * layout.entry_bits > std::uint64_t{fat_sectors} * sector * 8)
        return fail(unrecognized_volume());
    layout.fsinfo_sector = field_le<std::uint16_t>(boot, 48);
    layout.sector = sector;
    layout.reserved = reserved;
    return layout;
}

Result<void> fat_used_bits(const ReadVolume& read, const FatLayout& layout, std::uint64_t first,
                           std::span<std::byte> buffer) {
    std::ranges::fill(buffer, std::byte{0});
    const std::uint64_t begin = 2 + first * 8;  // the first cluster number asked about
    if (first * 8 >= layout.clusters) return {};
    const std::uint64_t end =
        std::min<std::uint64_t>(layout.clusters + 2, begin + std::uint64_t{buffer.size()} * 8);
    // The entries [begin, end), read in chunks (FAT12 entries share bytes: read a pair more).
    std::vector<std::byte> chunk;
    for (std::uint64_t c = begin; c < end;) {
        const std::uint64_t count = std::min<std::uint64_t>(end - c, fat_chunk / 4);
        const std::uint64_t from = c * layout.entry_bits / 8;
        const std::uint64_t to = ((c + count) * layout.entry_bits + 7) / 8 + 1;
        chunk.assign(static_cast<std::size_t>(to - from), std::byte{0});
        // The last byte may lie past the FAT's used part; it is still inside the FAT's sectors.
        if (auto ok = read(layout.fat_at + from, chunk); !ok) return fail(ok.error());
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t n = c + i;
            std::uint32_t entry = 0;
            if (layout.entry_bits == 12) {
                const unsigned pair = field_le<std::uint16_t>(chunk, n * 3 / 2 - from);
                entry = (n & 1) ? pair >> 4 : pair & 0xFFF;
            } else if (layout.entry_bits == 16) {
                entry = field_le<std::uint16_t>(chunk, n * 2 - from);
            } else {
                entry = field_le<std::uint32_t>(chunk, n * 4 - from) & 0x0FFFFFFF;
            }
            if (entry != 0) {
                const std::uint64_t bit = n - begin;
                buffer[bit / 8] |= std::byte{static_cast<unsigned char>(1u << (bit % 8))};
            }
        }
        c += count;
    }
    return {};
}

Result<ClusterCounts> fat_cluster_counts(const ReadVolume& read) {
    auto layout = fat_layout(read);
    if (!layout) return fail(layout.error());
    const std::uint64_t clusters = layout->clusters;
    const std::uint64_t cluster_size = layout->cluster_size;
    if (layout->entry_bits == 32) {
        // FAT32 keeps a free count in FSInfo; Windows trusts it when it is in range.
        const auto fsinfo_sector = layout->fsinfo_sector;
        std::vector<std::byte> info(512);
        if (fsinfo_sector != 0 && fsinfo_sector < layout->reserved &&
            read(std::uint64_t{fsinfo_sector} * layout->sector, info)) {
            const auto free = field_le<std::uint32_t>(info, 488);
            if (field_le<std::uint32_t>(info, 0) == fsinfo_lead &&
                field_le<std::uint32_t>(info, 484) == fsinfo_struct &&
                field_le<std::uint32_t>(info, 508) == fsinfo_trail && free != unknown_count &&
                free <= clusters)
                return ClusterCounts{cluster_size, clusters, free};
        }
    }
    // Count the clusters in use, from the first FAT.
    std::uint64_t used = 0;
    std::vector<std::byte> bits;
    for (std::uint64_t first = 0; first * 8 < clusters;) {
        bits.assign(static_cast<std::size_t>(
                        std::min<std::uint64_t>(fat_chunk / 8, (clusters - first * 8 + 7) / 8)),
                    std::byte{0});
        if (auto ok = fat_used_bits(read, *layout, first, bits); !ok) return fail(ok.error());
        for (std::byte b : bits)
            used += std::popcount(std::to_integer<unsigned>(b));
        first += bits.size();
    }
    return ClusterCounts{cluster_size, clusters, clusters - used};
}

}  // namespace kd::emulated::fs
