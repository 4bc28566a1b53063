#include "core/parttable/read_partition_table.h"

#include <cstring>
#include <optional>
#include <vector>

#include "core/parttable/gpt_name.h"
#include "core/parttable/guid_text.h"
#include "core/parttable/partition_type_names.h"
#include "platform/byte_order.h"

namespace kd {
namespace {

using bytes::load_le;

constexpr std::size_t mbr_signature_at = 440;
constexpr std::size_t mbr_slots_at = 446;
constexpr std::uint8_t protective_type = 0xEE;

sys::Guid guid_at(const std::byte* p) {
    return guid_from_bytes(std::span<const std::byte, 16>(p, 16));
}

// a * b, or nothing when it overflows.
std::optional<std::uint64_t> times(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}

std::uint8_t slot_type(std::span<const std::byte> mbr, int slot) {
    return std::to_integer<std::uint8_t>(mbr[mbr_slots_at + 16 * slot + 4]);
}

std::optional<PartitionTable> read_gpt(const SectorSource& source, std::uint64_t s) {
    std::vector<std::byte> header(s);
    if (!source.read_at(s, header)) return std::nullopt;
    if (std::memcmp(header.data(), "EFI PART", 8) != 0) return std::nullopt;

    PartitionTable table;
    table.style = PartitionStyle::Gpt;
    table.disk_guid = guid_at(&header[56]);
    const auto count = load_le<std::uint32_t>(&header[80]);
    const auto entry_size = load_le<std::uint32_t>(&header[84]);
    if (count < 1 || count > 4096) return std::nullopt;
    if (entry_size < 128 || entry_size > 4096 || entry_size % 8 != 0) return std::nullopt;
    const auto array_at = times(load_le<std::uint64_t>(&header[72]), s);
    const std::uint64_t array_bytes = std::uint64_t{count} * entry_size;
    if (!array_at || *array_at < s || *array_at > source.size ||
        array_bytes > source.size - *array_at)
        return std::nullopt;

    std::vector<std::byte> array(array_bytes);
    if (!source.read_at(*array_at, array)) return std::nullopt;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::byte* e = array.data() + std::size_t{i} * entry_size;
        const sys::Guid type = guid_at(e);
        if (type == sys::Guid{}) continue;  // an empty slot
        const auto first = load_le<std::uint64_t>(e + 32);
        const auto last = load_le<std::uint64_t>(e + 40);
        if (last < first || last == UINT64_MAX) continue;
        const auto offset = times(first, s);
        const auto end = times(last + 1, s);
        if (!offset || !end || *end > source.size) continue;
        PartitionEntry entry;
        entry.number = i + 1;
        entry.kind = parsed_gpt_type_name(type);
        entry.name = gpt_partition_name(std::span<const std::byte>(e + 56, 72));
        entry.offset_bytes = *offset;
        entry.length_bytes = *end - *offset;
        entry.efi_system = guid_text(type) == efi_system_type;
        table.partitions.push_back(std::move(entry));
    }
    return table;
}

PartitionTable read_mbr(std::span<const std::byte> mbr, const SectorSource& source,
                        std::uint64_t s) {
    PartitionTable table;
    table.style = PartitionStyle::Mbr;
    table.signature = load_le<std::uint32_t>(&mbr[mbr_signature_at]);
    for (int slot = 0; slot < 4; ++slot) {
        const std::byte* p = &mbr[mbr_slots_at + 16 * slot];
        const std::uint8_t type = slot_type(mbr, slot);
        const auto start = load_le<std::uint32_t>(p + 8);
        const auto count = load_le<std::uint32_t>(p + 12);
        if (type == 0 || count == 0) continue;
        const auto end = times(std::uint64_t{start} + count, s);
        if (!end || *end > source.size) continue;
        PartitionEntry entry;
        entry.number = static_cast<std::uint32_t>(slot + 1);
        entry.kind = parsed_mbr_type_name(type);
        entry.offset_bytes = std::uint64_t{start} * s;
        entry.length_bytes = std::uint64_t{count} * s;
        table.partitions.push_back(std::move(entry));
    }
    return table;
}

}  // namespace

PartitionTable read_partition_table(const SectorSource& source) {
    const std::uint64_t s = source.sector_size > 512 ? source.sector_size : 512;
    if (source.size < 2 * s) return PartitionTable{};
    std::vector<std::byte> mbr(s);
    if (!source.read_at(0, mbr)) return PartitionTable{};
    if (mbr[510] != std::byte{0x55} || mbr[511] != std::byte{0xAA}) return PartitionTable{};

    for (int slot = 0; slot < 4; ++slot) {
        if (slot_type(mbr, slot) != protective_type) continue;
        if (auto gpt = read_gpt(source, s)) return *gpt;
        break;
    }
    return read_mbr(mbr, source, s);
}

}  // namespace kd
