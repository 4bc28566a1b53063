#include "core/parallels/parallels_layout.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "core/image/endian.h"

namespace kd {
namespace {

constexpr std::string_view image_guid = "{5fbaabe3-6958-40ff-92a7-860e329aab41}";

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) {
    return a / b + (a % b != 0);
}

}  // namespace

ParallelsLayout parallels_layout(std::uint64_t size) {
    ParallelsLayout l;
    l.sectors = ceil_div(size, 512);
    l.clusters = ceil_div(size, parallels_cluster_bytes);
    l.first_data_cluster = ceil_div(parallels_bat_offset + 4 * l.clusters, parallels_cluster_bytes);
    l.cylinders = std::max<std::uint64_t>(l.sectors / 1008, 1);
    return l;
}

std::array<std::byte, 64> parallels_header(const ParallelsLayout& l, bool in_use) {
    std::array<std::byte, 64> h{};
    std::byte* p = h.data();
    std::memcpy(p, parallels_magic.data(), 16);
    store_le<std::uint32_t>(p + 16, 2);   // version
    store_le<std::uint32_t>(p + 20, 16);  // heads
    store_le<std::uint32_t>(p + 24, static_cast<std::uint32_t>(l.cylinders));
    store_le<std::uint32_t>(p + 28, 2048);  // sectors per cluster
    store_le<std::uint32_t>(p + 32, static_cast<std::uint32_t>(l.clusters));
    store_le<std::uint64_t>(p + 36, l.sectors);
    store_le<std::uint32_t>(p + 44, in_use ? parallels_in_use : 0);
    store_le<std::uint32_t>(p + 48, static_cast<std::uint32_t>(l.first_data_cluster * 2048));
    return h;
}

std::string parallels_descriptor(const ParallelsLayout& l) {
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Parallels_disk_image>\n"
        "  <Disk_Parameters>\n    <Disk_size>{}</Disk_size>\n    <Cylinders>{}</Cylinders>\n"
        "    <Heads>16</Heads>\n    <Sectors>63</Sectors>\n    <Padding>0</Padding>\n"
        "  </Disk_Parameters>\n  <StorageData>\n    <Storage>\n      <Start>0</Start>\n"
        "      <End>{}</End>\n      <Blocksize>{}</Blocksize>\n      <Image>\n"
        "        <GUID>{}</GUID>\n        <Type>Compressed</Type>\n        <File>{}</File>\n"
        "      </Image>\n    </Storage>\n  </StorageData>\n  <Snapshots>\n    <Shot>\n"
        "      <GUID>{}</GUID>\n    </Shot>\n  </Snapshots>\n</Parallels_disk_image>\n",
        l.sectors, l.cylinders, l.sectors, 2048, image_guid, parallels_data_file_name, image_guid);
}

}  // namespace kd
