#include "core/vmdk/vmdk_layout.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/image/endian.h"

namespace kd {
namespace {

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) {
    return a / b + (a % b != 0);
}

}  // namespace

std::optional<VmdkLayout> vmdk_layout(std::uint64_t size) {
    VmdkLayout l;
    l.grains = ceil_div(size, vmdk_grain_bytes);
    l.capacity_sectors = ceil_div(size, 512);
    if (l.grains > UINT32_MAX || l.capacity_sectors > UINT32_MAX) return std::nullopt;
    l.tables = ceil_div(l.grains, vmdk_tables_entries);
    l.directory_sectors = ceil_div(l.tables, 128);
    l.redundant_tables_sector = vmdk_redundant_directory_sector + l.directory_sectors;
    l.directory_sector = l.redundant_tables_sector + 4 * l.tables;
    l.tables_sector = l.directory_sector + l.directory_sectors;
    l.overhead_sectors = ceil_div(l.tables_sector + 4 * l.tables, 128) * 128;
    return l;
}

std::array<std::byte, 512> vmdk_header(const VmdkLayout& l) {
    std::array<std::byte, 512> h{};
    std::byte* p = h.data();
    store_le<std::uint32_t>(p + 0, vmdk_magic);
    store_le<std::uint32_t>(p + 4, 1);  // version
    store_le<std::uint32_t>(p + 8, 3);  // valid line-ending bytes, redundant directory
    store_le<std::uint64_t>(p + 12, l.capacity_sectors);
    store_le<std::uint64_t>(p + 20, vmdk_grain_sectors);
    store_le<std::uint64_t>(p + 28, vmdk_descriptor_sector);
    store_le<std::uint64_t>(p + 36, vmdk_descriptor_sectors);
    store_le<std::uint32_t>(p + 44, vmdk_tables_entries);
    store_le<std::uint64_t>(p + 48, vmdk_redundant_directory_sector);
    store_le<std::uint64_t>(p + 56, l.directory_sector);
    store_le<std::uint64_t>(p + 64, l.overhead_sectors);
    p[72] = std::byte{0};  // uncleanShutdown
    p[73] = std::byte{0x0A};
    p[74] = std::byte{0x20};
    p[75] = std::byte{0x0D};
    p[76] = std::byte{0x0A};
    store_le<std::uint16_t>(p + 77, 0);  // compressAlgorithm
    return h;
}

std::array<std::byte, 512> vmdk_stream_header(const VmdkLayout& l,
                                              std::uint64_t directory_sector) {
    auto h = vmdk_header(l);
    std::byte* p = h.data();
    store_le<std::uint32_t>(p + 4, 3);  // version
    store_le<std::uint32_t>(p + 8, 1 | vmdk_compressed_flag | vmdk_markers_flag);
    store_le<std::uint64_t>(p + 48, 0);  // no redundant directory
    store_le<std::uint64_t>(p + 56, directory_sector);
    store_le<std::uint64_t>(p + 64, vmdk_stream_overhead_sectors);
    store_le<std::uint16_t>(p + 77, vmdk_deflate);
    return h;
}

std::string vmdk_embedded_descriptor(const VmdkLayout& l, std::string_view file_name,
                                     std::string_view create_type) {
    return fmt::format(
        "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
        "createType=\"{}\"\n\n# Extent description\nRW {} SPARSE \"{}\"\n\n"
        "# The Disk Data Base\n#DDB\nddb.virtualHWVersion = \"14\"\nddb.geometry.cylinders = "
        "\"{}\"\nddb.geometry.heads = \"255\"\nddb.geometry.sectors = \"63\"\n"
        "ddb.adapterType = \"lsilogic\"\n",
        create_type, l.capacity_sectors, file_name,
        std::max<std::uint64_t>(l.capacity_sectors / 16065, 1));
}

}  // namespace kd
