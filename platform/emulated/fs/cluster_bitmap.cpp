#include "platform/emulated/fs/cluster_bitmap.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/emulated/fs/fat_reader.h"
#include "platform/emulated/fs/ntfs_reader.h"

namespace kd::emulated::fs {

Result<ClusterBitmap> cluster_bitmap(const ReadVolume& read) {
    std::vector<std::byte> boot(512);
    if (auto ok = read(0, boot); !ok) return fail(ok.error());
    if (std::memcmp(boot.data() + 3, "NTFS    ", 8) == 0) {
        auto reader = NtfsReader::open(read);
        if (!reader) return fail(reader.error());
        auto shared = std::make_shared<NtfsReader>(std::move(*reader));
        const std::uint64_t clusters = shared->boot().total_clusters();
        return ClusterBitmap{
            clusters, [shared, clusters](std::uint64_t first, std::span<std::byte> buffer)
                          -> Result<void> {
                if (auto ok = shared->read_bitmap(first, buffer); !ok) return fail(ok.error());
                // $Bitmap pads its last bytes; padding bits may be set, which no cluster is.
                const std::uint64_t end_bit = (first + buffer.size()) * 8;
                for (std::uint64_t bit = std::max(clusters, first * 8); bit < end_bit; ++bit)
                    buffer[bit / 8 - first] &=
                        ~std::byte{static_cast<unsigned char>(1u << (bit % 8))};
                return {};
            }};
    }
    auto layout = fat_layout(read);
    if (!layout) return fail(layout.error());
    return ClusterBitmap{layout->clusters,
                         [read, layout = *layout](std::uint64_t first, std::span<std::byte> buffer) {
                             return fat_used_bits(read, layout, first, buffer);
                         }};
}

}  // namespace kd::emulated::fs
