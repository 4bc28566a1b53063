#include "core/parttable/table_from_layout.h"

#include "core/parttable/gpt_name.h"
#include "core/parttable/guid_text.h"
#include "core/parttable/partition_type_names.h"
#include "platform/byte_order.h"
#include "platform/disk_ioctl.h"

namespace kd {
namespace {

namespace lay = sys::drive_layout;
namespace rec = sys::partition_record;
using bytes::load_le;

sys::Guid guid_at(const std::byte* p) {
    return guid_from_bytes(std::span<const std::byte, 16>(p, 16));
}

}  // namespace

PartitionTable table_from_layout(std::span<const std::byte> layout) {
    PartitionTable table;
    if (layout.size() < lay::header_size) return table;
    const auto style = load_le<std::uint32_t>(layout.data() + lay::partition_style);
    if (style == sys::PARTITION_STYLE_MBR) {
        table.style = PartitionStyle::Mbr;
        table.signature = load_le<std::uint32_t>(layout.data() + lay::mbr_signature);
    } else if (style == sys::PARTITION_STYLE_GPT) {
        table.style = PartitionStyle::Gpt;
        table.disk_guid = guid_at(layout.data() + lay::gpt_disk_id);
    } else {
        return table;
    }

    const auto count = load_le<std::uint32_t>(layout.data() + lay::partition_count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = lay::header_size + std::size_t{i} * rec::size;
        if (at + rec::size > layout.size()) break;
        const std::byte* r = layout.data() + at;
        const auto offset = load_le<std::int64_t>(r + rec::starting_offset);
        const auto length = load_le<std::int64_t>(r + rec::partition_length);
        const auto entry_style = load_le<std::uint32_t>(r + rec::partition_style);
        if (offset < 0 || length < 1) continue;  // among them the empty MBR slots
        PartitionEntry e;
        e.number = load_le<std::uint32_t>(r + rec::partition_number);
        e.offset_bytes = static_cast<std::uint64_t>(offset);
        e.length_bytes = static_cast<std::uint64_t>(length);
        if (entry_style == sys::PARTITION_STYLE_MBR) {
            e.entry_style = PartitionStyle::Mbr;
            e.kind =
                layout_mbr_type_name(std::to_integer<std::uint8_t>(r[rec::mbr_partition_type]));
        } else if (entry_style == sys::PARTITION_STYLE_GPT) {
            e.entry_style = PartitionStyle::Gpt;
            e.kind = layout_gpt_type_name(guid_at(r + rec::gpt_partition_type));
            e.guid = guid_at(r + rec::gpt_partition_id);
            e.name = gpt_partition_name(
                std::span<const std::byte>(r + rec::gpt_name, rec::gpt_name_units * 2));
        } else {
            continue;
        }
        table.partitions.push_back(std::move(e));
    }
    return table;
}

}  // namespace kd
