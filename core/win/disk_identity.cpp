#include "core/win/disk_identity.h"

#include <fmt/format.h>

#include <array>

#include "core/parttable/table_from_layout.h"
#include "core/win/device_handle.h"
#include "core/win/disk_attributes.h"
#include "core/win/storage_answers.h"
#include "platform/byte_order.h"
#include "platform/disk_ioctl.h"

namespace kd {
namespace {

// A STORAGE_PROPERTY_QUERY for a standard query of one property.
std::array<std::byte, sys::property_query::size> property_query(std::uint32_t property) {
    std::array<std::byte, sys::property_query::size> query{};
    bytes::store_le<std::uint32_t>(query.data() + sys::property_query::property_id, property);
    bytes::store_le<std::uint32_t>(query.data() + sys::property_query::query_type,
                                   sys::PropertyStandardQuery);
    return query;
}

// A storage property. A descriptor larger than the buffer comes back cut short with its own
// size in its header (STORAGE_DESCRIPTOR_HEADER), and is asked for again at that size.
std::optional<std::vector<std::byte>> query_property(const DeviceHandle& device,
                                                     std::uint32_t property,
                                                     std::uint32_t initial_size) {
    const auto query = property_query(property);
    auto answer = query_device(device, sys::IOCTL_STORAGE_QUERY_PROPERTY, query, initial_size);
    if (!answer) return std::nullopt;
    constexpr std::size_t header_bytes = 8;  // Version, Size
    if (answer->size() < header_bytes) return std::move(*answer);
    const auto whole_size = bytes::load_le<std::uint32_t>(answer->data() + 4);
    if (whole_size <= answer->size() || whole_size > query_device_cap) return std::move(*answer);
    if (auto whole = query_device(device, sys::IOCTL_STORAGE_QUERY_PROPERTY, query, whole_size))
        return std::move(*whole);
    return std::move(*answer);
}

constexpr std::uint32_t descriptor_initial_size = 1024;
constexpr std::uint32_t alignment_initial_size = 256;
constexpr std::uint32_t layout_initial_size = 4096;
constexpr std::uint32_t geometry_initial_size = 256;
// The layout header and one partition record: anything shorter tells nothing.
constexpr std::size_t shortest_layout =
    sys::drive_layout::header_size + sys::partition_record::size;

// A device that does not answer layout queries at all has no table to read, unlike one whose
// table could not be read.
bool device_has_no_layout(const Error& error) {
    return error.win32_code() == win32::ERROR_INVALID_FUNCTION ||
           error.win32_code() == win32::ERROR_NOT_SUPPORTED;
}

}  // namespace

std::string physical_drive_path(std::uint32_t number) {
    return fmt::format("\\\\.\\PhysicalDrive{}", number);
}

// The file a virtual disk was attached from: asked on the handle without rights first, then on
// one that may read (the system may want it).
void read_backing_file(DiskIdentity& card, const DeviceHandle& device) {
    auto answer = sys::host().storage_dependencies(device.get());
    if (!answer) {
        if (auto reading = open_device(card.path, sys::GENERIC_READ, 0))
            answer = sys::host().storage_dependencies(reading->get());
    }
    if (!answer) {
        card.backing_file_error = answer.error().message();
        return;
    }
    for (const sys::StorageDependency& d : *answer) {
        if (d.ancestor_level != 1) continue;
        std::string volume = d.host_volume;
        if (volume.ends_with('\\') && d.relative_path.starts_with('\\')) volume.pop_back();
        card.backing_file = volume + d.relative_path;
        return;
    }
    card.backing_file_error = "the system named no file it is attached from";
}

std::expected<DiskIdentity, DiskOpenFailure> query_disk(std::uint32_t number) {
    DiskIdentity card;
    card.number = number;
    card.path = physical_drive_path(number);
    auto device = open_device(card.path, 0, 0);
    if (!device) return std::unexpected(DiskOpenFailure{number, device.error()});

    // The order is fixed; every query stands on its own.
    if (auto answer =
            query_property(*device, sys::StorageDeviceProperty, descriptor_initial_size)) {
        DeviceFacts facts = read_device_descriptor(*answer);
        card.model = std::move(facts.model);
        card.serial = std::move(facts.serial);
        card.bus = facts.bus;
        card.removable = facts.removable;
    }
    if (auto answer =
            query_property(*device, sys::StorageAccessAlignmentProperty, alignment_initial_size)) {
        const SectorSizes sizes = read_alignment_descriptor(*answer);
        card.logical_sector_bytes = sizes.logical;
        card.physical_sector_bytes = sizes.physical;
    }
    if (auto answer =
            query_device(*device, sys::IOCTL_DISK_GET_DRIVE_LAYOUT_EX, {}, layout_initial_size);
        answer && answer->size() >= shortest_layout) {
        card.table = table_from_layout(*answer);
    } else if (!answer && !device_has_no_layout(answer.error())) {
        card.table_error = answer.error().message();
    }
    if (auto answer = query_device(*device, sys::IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, {},
                                   geometry_initial_size)) {
        card.size_bytes = read_geometry_size(*answer);
    }
    card.attributes = disk_attributes_of(number);
    if (card.bus.kind == BusKind::FileBackedVirtual) read_backing_file(card, *device);
    return card;
}

std::vector<DiskIdentity> list_disks() {
    std::vector<DiskIdentity> disks;
    for (std::uint32_t n = 0; n <= highest_listed_disk; ++n) {
        if (auto card = query_disk(n)) disks.push_back(std::move(*card));
    }
    return disks;
}

}  // namespace kd
