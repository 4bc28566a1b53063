#include "platform/emulated/fs/ntfs_attribute.h"

#include "platform/byte_order.h"

namespace kd::emulated::fs {
namespace {

using bytes::field_le;

// A UTF-16 name of `units` code units at `offset`, which must lie inside `bytes`.
Result<std::u16string> name_at(std::span<const std::byte> bytes, std::size_t offset,
                               std::size_t units) {
    if (units == 0) return std::u16string{};
    if (offset > bytes.size() || (bytes.size() - offset) / 2 < units)
        return fail(unrecognized_volume());
    std::u16string name(units, u'\0');
    for (std::size_t i = 0; i < units; ++i)
        name[i] = static_cast<char16_t>(field_le<std::uint16_t>(bytes, offset + 2 * i));
    return name;
}

}  // namespace

Result<Attribute> decode_attribute(std::span<const std::byte> a) {
    if (a.size() < 24) return fail(unrecognized_volume());
    Attribute out;
    out.type = field_le<std::uint32_t>(a, 0);
    out.non_resident = field_le<std::uint8_t>(a, 8) != 0;
    auto name = name_at(a, field_le<std::uint16_t>(a, 10), field_le<std::uint8_t>(a, 9));
    if (!name) return fail(name.error());
    out.name = std::move(*name);
    out.flags = field_le<std::uint16_t>(a, 12);
    out.instance = field_le<std::uint16_t>(a, 14);
    if (!out.non_resident) {
        const std::uint32_t length = field_le<std::uint32_t>(a, 16);
        const std::uint16_t at = field_le<std::uint16_t>(a, 20);
        if (at > a.size() || a.size() - at < length) return fail(unrecognized_volume());
        const auto value = a.subspan(at, length);
        out.value.assign(value.begin(), value.end());
        return out;
    }
    if (a.size() < 64) return fail(unrecognized_volume());
    out.first_vcn = field_le<std::uint64_t>(a, 16);
    out.last_vcn = field_le<std::uint64_t>(a, 24);
    const std::uint16_t pairs_at = field_le<std::uint16_t>(a, 32);
    out.allocated_size = field_le<std::uint64_t>(a, 40);
    out.data_size = field_le<std::uint64_t>(a, 48);
    out.initialized_size = field_le<std::uint64_t>(a, 56);
    if (pairs_at < 64 || pairs_at >= a.size() || out.last_vcn + 1 < out.first_vcn)
        return fail(unrecognized_volume());
    // A run takes at least two bytes of the pairs: the count is bounded by the record.
    auto runs = decode_runlist(a.subspan(pairs_at), out.first_vcn, a.size());
    if (!runs) return fail(runs.error());
    out.runs = std::move(*runs);
    // The runs cover exactly the extent's VCNs (an empty extent has none).
    const std::uint64_t end = out.runs.empty() ? out.first_vcn
                                               : out.runs.back().vcn + out.runs.back().length;
    if (end != out.last_vcn + 1 && !(out.runs.empty() && out.last_vcn + 1 == out.first_vcn))
        return fail(unrecognized_volume());
    return out;
}

Result<std::vector<AttributeListEntry>> decode_attribute_list(std::span<const std::byte> value) {
    std::vector<AttributeListEntry> out;
    std::size_t at = 0;
    while (at + 26 <= value.size()) {
        const auto entry = value.subspan(at);
        const std::uint16_t length = field_le<std::uint16_t>(entry, 4);
        if (length < 26 || length > entry.size()) return fail(unrecognized_volume());
        AttributeListEntry e;
        e.type = field_le<std::uint32_t>(entry, 0);
        auto name = name_at(entry.first(length), field_le<std::uint8_t>(entry, 7),
                            field_le<std::uint8_t>(entry, 6));
        if (!name) return fail(name.error());
        e.name = std::move(*name);
        e.first_vcn = field_le<std::uint64_t>(entry, 8);
        e.record = record_of(field_le<std::uint64_t>(entry, 16));
        e.instance = field_le<std::uint16_t>(entry, 24);
        out.push_back(std::move(e));
        at += length;
    }
    return out;
}

}  // namespace kd::emulated::fs
