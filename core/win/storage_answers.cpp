#include "core/win/storage_answers.h"

#include "core/win/descriptor_text.h"
#include "platform/byte_order.h"
#include "platform/disk_ioctl.h"

namespace kd {

using bytes::load_le;

DeviceFacts read_device_descriptor(std::span<const std::byte> answer) {
    namespace dd = sys::device_descriptor;
    DeviceFacts facts;
    if (answer.size() < dd::header_size) return facts;
    const std::byte* p = answer.data();
    facts.removable = (std::to_integer<std::uint8_t>(p[dd::removable_media]) & 1) != 0;
    const auto vendor = descriptor_text(answer, load_le<std::uint32_t>(p + dd::vendor_id_offset));
    const auto product = descriptor_text(answer, load_le<std::uint32_t>(p + dd::product_id_offset));
    if (vendor && product) {
        facts.model = *vendor + " " + *product;
    } else {
        facts.model = vendor ? vendor : product;
    }
    facts.serial = descriptor_text(answer, load_le<std::uint32_t>(p + dd::serial_number_offset));
    facts.bus = BusType::from_windows(load_le<std::uint32_t>(p + dd::bus_type));
    return facts;
}

SectorSizes read_alignment_descriptor(std::span<const std::byte> answer) {
    namespace ad = sys::alignment_descriptor;
    SectorSizes sizes;
    if (answer.size() < ad::size) return sizes;
    const auto logical = load_le<std::uint32_t>(answer.data() + ad::bytes_per_logical_sector);
    const auto physical = load_le<std::uint32_t>(answer.data() + ad::bytes_per_physical_sector);
    sizes.logical = logical != 0 ? logical : 512;
    sizes.physical = physical != 0 ? physical : sizes.logical;
    return sizes;
}

std::uint64_t read_geometry_size(std::span<const std::byte> answer) {
    if (answer.size() < sys::geometry::header_size) return 0;
    const auto size = load_le<std::int64_t>(answer.data() + sys::geometry::disk_size);
    return size < 0 ? 0 : static_cast<std::uint64_t>(size);
}

}  // namespace kd
