/*
 * Turns the JSON list of volumes into VolumeDescription records and stops at the first mistake
 * with a text that says what is wrong. Each entry goes through parse_volume, which fills one
 * record with the help of a small parser for each nested object; parse_volumes then checks what a
 * single entry cannot show, that no GUID or mount point is used twice. Inside an entry the order
 * counts: the partition is read before the extents, and the extents before the space, because the
 * later checks look at what the earlier ones stored. The same record type also describes the
 * default machine's single system volume.
 */
#include "platform/emulated/volume_description.h"

#include <fmt/format.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <set>

namespace kd::emulated {
namespace {

using nlohmann::json;

constexpr std::uint64_t MiB = 1024 * 1024;

Error bad(std::string what) {
    return make_error(0, std::move(what));
}

// A volume is named in messages by its position in the list (from 1).
Result<std::uint64_t> whole_number(const json& value, const std::string& what, std::uint64_t max) {
    // The type test comes first so that get() runs on an unsigned integer only. Parsed from text,
    // 5 passes, while -1, 5.0 and "5" do not.
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > max)
        return fail(bad(fmt::format("{} must be a whole number up to {}", what, max)));
    return value.get<std::uint64_t>();
}

// The key must be present, since at() throws otherwise. 0 is refused because it is the Win32 code
// for success, and one message covers both a wrong type and a wrong range.
Result<std::uint32_t> error_code(const json& volume, const char* key, const std::string& name) {
    auto code = whole_number(volume.at(key), fmt::format("{}: \"{}\"", name, key), 0xFFFF);
    if (!code || *code == 0)
        return fail(
            bad(fmt::format("{}: \"{}\" must be a Win32 error code from 1 to 65535", name, key)));
    return static_cast<std::uint32_t>(*code);
}

// "6a1f3c2e-5b4d-4e8f-9a0b-1c2d3e4f5a6b", braces allowed, any case.
std::optional<std::string> guid_from_text(std::string text) {
    // 38 characters are the 36 of the GUID plus two braces; substr(1, 36) drops both braces.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    if (text.size() != 36) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // Positions 8, 13, 18 and 23 must hold a dash and the others a hex digit. The cast to
        // unsigned char is needed because the ctype functions are undefined for negative char
        // values.
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i])))
            return std::nullopt;
        // Lower case gives one spelling per GUID, so the duplicate check in parse_volumes also
        // catches two that differ only in case.
        text[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    }
    return text;
}

// A GUID for a volume described without one, fixed by its position.
std::string generated_guid(std::size_t index) {
    // Index 0 ends in 000000000001 and index 9 in 00000000000a, so generated GUIDs differ within a
    // list and stay the same from run to run as long as the order is kept.
    return fmt::format("6b640000-0000-4000-8000-{:012x}", index + 1);
}

Result<std::string> mount_point(const json& value, const std::filesystem::path& base,
                                const std::string& name) {
    if (!value.is_string() || value.get<std::string>().empty())
        return fail(bad(fmt::format("{}: every mount point must be a folder", name)));
    // An absolute value replaces the base, a relative one is appended. Normalising works on the
    // text alone, so the folder need not exist: base "/srv/m" with "../data/" becomes
    // "/srv/data/", and the loop below then cuts the last slash.
    std::string folder = (base / value.get<std::string>()).lexically_normal().string();
    // The size test keeps the root as "/" instead of shortening it to an empty string.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

Result<VolumeExtentDescription> extent(const json& value, const std::string& name) {
    const std::string what = fmt::format("{}: every extent", name);
    // Three keys found and a size of 3 together mean that no other key is there.
    if (!value.is_object() || !value.contains("disk") || !value.contains("offset") ||
        !value.contains("length") || value.size() != 3)
        return fail(bad(what + " must be an object with \"disk\", \"offset\" and \"length\""));
    auto disk = whole_number(value.at("disk"), what + "'s \"disk\"", 0xFFFFFFFFu);
    auto offset = whole_number(value.at("offset"), what + "'s \"offset\"", INT64_MAX);
    auto length = whole_number(value.at("length"), what + "'s \"length\"", INT64_MAX);
    // All three results are checked before any is dereferenced; if several are wrong, the first in
    // this order is reported.
    for (const auto* r : {&disk, &offset, &length})
        if (!*r) return fail(r->error());
    // Length is at most INT64_MAX here, so the subtraction cannot go below zero. The end, offset +
    // length, may be INT64_MAX at most.
    if (*offset > static_cast<std::uint64_t>(INT64_MAX) - *length)
        return fail(bad(what + " must end before 2^63 bytes"));
    return VolumeExtentDescription{static_cast<std::uint32_t>(*disk), *offset, *length};
}

Result<void> parse_bitlocker(const json& value, VolumeDescription& v, const std::string& name) {
    if (!value.is_object())
        return fail(bad(fmt::format(
            "{}: \"bitlocker\" must be an object with \"conversion\" and \"protection\"", name)));
    for (const auto& [key, status] : value.items()) {
        if (key != "conversion" && key != "protection")
            return fail(bad(fmt::format("{}: unknown BitLocker field \"{}\"", name, key)));
        // A null leaves the optional empty, the same as leaving the key out.
        if (status.is_null()) continue;
        auto n = whole_number(status, fmt::format("{}: BitLocker \"{}\"", name, key), 0xFFFFFFFFu);
        if (!n) return fail(n.error());
        (key == "conversion" ? v.conversion_status : v.protection_status) =
            static_cast<std::uint32_t>(*n);
    }
    // Set even for an empty object, which describes a managed volume whose two statuses are both
    // null.
    v.bitlocker = true;
    return {};
}

Result<void> parse_shadow_copy(const json& value, VolumeDescription& v, const std::string& name) {
    if (!value.is_object())
        return fail(bad(fmt::format("{}: \"shadow_copy\" must be an object", name)));
    ShadowCopyFaults& f = v.shadow_copy;
    for (const auto& [key, field] : value.items()) {
        const std::string what = fmt::format("{}: shadow copy \"{}\"", name, key);
        // Handled ahead of the others because it is the one boolean; what follows expects a whole
        // number.
        if (key == "no_device") {
            if (!field.is_boolean()) return fail(bad(what + " must be true or false"));
            f.no_device = field.get<bool>();
            continue;
        }
        const std::uint64_t max = key == "unreadable_tail" ? INT64_MAX : 0xFFFFFFFFu;
        // Names are checked before values, so a misspelled key is reported as unknown and not as a
        // bad number.
        if (key != "return_value" && key != "exec_error" && key != "vanishes_after_queries" &&
            key != "unreadable_tail" && key != "from_copy")
            return fail(bad(fmt::format("{}: unknown shadow copy field \"{}\"", name, key)));
        auto n = whole_number(field, what, max);
        if (!n) return fail(n.error());
        if (key == "return_value") {
            if (*n == 0) return fail(bad(what + " must not be 0 (success is the default)"));
            f.return_value = static_cast<std::uint32_t>(*n);
        } else if (key == "exec_error") {
            // A failing HRESULT has its top bit set: 0x80004005 passes, a plain Win32 code such as
            // 5 does not.
            if (*n < 0x80000000u) return fail(bad(what + " must be a failing HRESULT"));
            f.exec_error = static_cast<std::uint32_t>(*n);
        } else if (key == "from_copy") {
            if (*n == 0) return fail(bad(what + " counts from 1"));
            f.from_copy = static_cast<std::uint32_t>(*n);
        } else if (key == "vanishes_after_queries") {
            f.vanishes_after_queries = static_cast<std::uint32_t>(*n);
        } else {
            // Reached by elimination for "unreadable_tail". A key added to the list above needs
            // its own branch, or its value would land here.
            f.unreadable_tail = *n;
        }
    }
    return {};
}

Result<void> parse_activity(const json& value, VolumeDescription& v, const std::string& name) {
    const std::string what = fmt::format("{}: \"writes_between_snapshots\"", name);
    // "bytes" is required and needs at least one entry; "offset" may be left out and is then 0.
    if (!value.is_object() || !value.contains("bytes") || !value.at("bytes").is_array() ||
        value.at("bytes").empty())
        return fail(bad(what + " must be an object with a non-empty \"bytes\" list"));
    VolumeActivity a;
    for (const auto& [key, field] : value.items()) {
        if (key == "offset") {
            auto n = whole_number(field, what + " \"offset\"", INT64_MAX);
            if (!n) return fail(n.error());
            a.offset = *n;
        } else if (key == "bytes") {
            for (const json& entry : field) {
                auto n = whole_number(entry, what + " \"bytes\" entry", INT64_MAX);
                if (!n) return fail(n.error());
                a.bytes.push_back(*n);
            }
        } else {
            return fail(bad(fmt::format("{}: unknown field \"{}\"", what, key)));
        }
    }
    // Stored only once every field has parsed, so a failure leaves the volume's activity unset.
    v.writes_between_snapshots = std::move(a);
    return {};
}

// Must run after the extents have been parsed, since the total is compared with their sum. A
// volume on a partition has no extents here, so its total is not compared with a size.
Result<void> parse_space(const json& value, VolumeDescription& v, const std::string& name) {
    if (!value.is_object() || !value.contains("total") || !value.contains("free") ||
        value.size() != 2)
        return fail(
            bad(fmt::format("{}: \"space\" must be an object with \"total\" and \"free\"", name)));
    auto total = whole_number(value.at("total"), name + ": \"space\" total", UINT64_MAX);
    auto free = whole_number(value.at("free"), name + ": \"space\" free", UINT64_MAX);
    if (!total) return fail(total.error());
    if (!free) return fail(free.error());
    if (*free > *total)
        return fail(bad(fmt::format("{}: \"space\" has more free bytes than in total", name)));
    // A file system cannot hold more than the volume's extents.
    std::uint64_t extents = 0;
    for (const VolumeExtentDescription& e : v.extents)
        extents += e.length;
    if (!v.extents.empty() && *total > extents)
        return fail(
            bad(fmt::format("{}: \"space\" has {} bytes in total, more than its extents' {} bytes",
                            name, *total, extents)));
    v.total_bytes = *total;
    v.free_bytes = *free;
    return {};
}

Result<VolumeDescription> parse_volume(const json& volume, std::size_t index,
                                       const std::filesystem::path& base,
                                       const std::vector<DiskDescription>& disks) {
    const std::string name = fmt::format("volume {}", index + 1);
    if (!volume.is_object()) return fail(bad(fmt::format("{} must be an object", name)));
    static const std::set<std::string> known = {
        "guid",       "disk",           "partition",  "extents",   "mount_points",
        "label",      "file_system",    "space",      "bitlocker", "open_error",
        "lock_error", "dismount_error", "shadow_copy", "writes_between_snapshots"};
    // Refusing unknown names up front keeps a misspelled optional field from being silently
    // ignored.
    for (const auto& [key, value] : volume.items()) {
        if (!known.contains(key))
            return fail(bad(fmt::format("{}: unknown field \"{}\"", name, key)));
    }

    VolumeDescription v;
    v.guid = generated_guid(index);
    if (volume.contains("guid")) {
        const json& g = volume.at("guid");
        // A value that is not a string and a malformed one both end as nullopt and share one
        // message.
        auto guid = g.is_string() ? guid_from_text(g.get<std::string>()) : std::nullopt;
        if (!guid)
            return fail(bad(fmt::format(
                "{}: \"guid\" must be a GUID such as \"6a1f3c2e-5b4d-4e8f-9a0b-1c2d3e4f5a6b\"",
                name)));
        v.guid = *guid;
    }
    // The two differ exactly when one is given without the other; both or neither pass.
    if (volume.contains("disk") != volume.contains("partition"))
        return fail(bad(fmt::format("{}: \"disk\" and \"partition\" go together", name)));
    if (volume.contains("disk")) {
        auto disk = whole_number(volume.at("disk"), name + ": \"disk\"", 0xFFFFFFFFu);
        auto number = whole_number(volume.at("partition"), name + ": \"partition\"", 0xFFFFFFFFu);
        if (!disk) return fail(disk.error());
        if (!number || *number == 0)
            return fail(
                bad(fmt::format("{}: \"partition\" must be a partition number from 1", name)));
        // Only the disk is looked up; whether it holds a partition with this number is not checked
        // here.
        if (std::ranges::none_of(disks,
                                 [&](const DiskDescription& d) { return d.number == *disk; }))
            return fail(bad(fmt::format("{}: disk {} is not described", name, *disk)));
        v.partition = PartitionReference{static_cast<std::uint32_t>(*disk),
                                         static_cast<std::uint32_t>(*number)};
    }
    if (volume.contains("extents")) {
        if (v.partition)
            return fail(
                bad(fmt::format("{}: a volume lies on a partition or on \"extents\", "
                                "not both",
                                name)));
        const json& list = volume.at("extents");
        if (!list.is_array() || list.empty())
            return fail(bad(fmt::format("{}: \"extents\" must be a list of extents", name)));
        for (const json& e : list) {
            auto x = extent(e, name);
            if (!x) return fail(x.error());
            v.extents.push_back(*x);
        }
    }
    // Read before the check below, because a volume that cannot be opened may be described without
    // a location.
    if (volume.contains("open_error")) {
        auto code = error_code(volume, "open_error", name);
        if (!code) return fail(code.error());
        v.open_error = *code;
    }
    if (!v.partition && v.extents.empty() && !v.open_error)
        return fail(
            bad(fmt::format("{}: it needs a \"disk\" and \"partition\", \"extents\", "
                            "or an \"open_error\"",
                            name)));
    if (volume.contains("mount_points")) {
        const json& list = volume.at("mount_points");
        if (!list.is_array())
            return fail(bad(fmt::format("{}: \"mount_points\" must be a list of folders", name)));
        for (const json& m : list) {
            auto folder = mount_point(m, base, name);
            if (!folder) return fail(folder.error());
            v.mount_points.push_back(*folder);
        }
    }
    if (volume.contains("label")) {
        if (!volume.at("label").is_string())
            return fail(bad(fmt::format("{}: \"label\" must be a text", name)));
        v.label = volume.at("label").get<std::string>();
    }
    // A null counts as absent and leaves a RAW volume, while an empty string is an error.
    if (volume.contains("file_system") && !volume.at("file_system").is_null()) {
        if (!volume.at("file_system").is_string() ||
            volume.at("file_system").get<std::string>().empty())
            return fail(
                bad(fmt::format("{}: \"file_system\" must be a name such as \"NTFS\"", name)));
        v.file_system = volume.at("file_system").get<std::string>();
    }
    if (volume.contains("space")) {
        if (auto ok = parse_space(volume.at("space"), v, name); !ok) return fail(ok.error());
    }
    if (volume.contains("bitlocker")) {
        if (auto ok = parse_bitlocker(volume.at("bitlocker"), v, name); !ok)
            return fail(ok.error());
    }
    if (volume.contains("shadow_copy")) {
        if (auto ok = parse_shadow_copy(volume.at("shadow_copy"), v, name); !ok)
            return fail(ok.error());
    }
    if (volume.contains("writes_between_snapshots")) {
        if (auto ok = parse_activity(volume.at("writes_between_snapshots"), v, name); !ok)
            return fail(ok.error());
    }
    // Each pair ties a key to the field it fills. std::pair deduces const char* for both literals,
    // which gives the two pairs the one type the list needs despite their different lengths.
    for (auto [key, field] :
         {std::pair{"lock_error", &v.lock_error}, std::pair{"dismount_error", &v.dismount_error}}) {
        if (!volume.contains(key)) continue;
        auto code = error_code(volume, key, name);
        if (!code) return fail(code.error());
        *field = *code;
    }
    return v;
}

}  // namespace

// In the format string a doubled brace prints one brace, so "{{{}}}" gives the GUID inside a
// single pair.
std::string volume_guid_path(const VolumeDescription& volume) {
    return fmt::format("\\\\?\\Volume{{{}}}\\", volume.guid);
}

// No total or free bytes are set, so these are left to the mounted folder to answer.
VolumeDescription bare_system_volume() {
    VolumeDescription v;
    v.guid = generated_guid(0);
    v.mount_points = {"/"};
    v.file_system = "NTFS";
    // The machine's own disk is not for this program to open; the extent says where the
    // system lies on it, as large as the root file system, after the usual first megabyte.
    struct statvfs fs {};
    // Widening f_blocks first keeps the product in 64 bits. Dividing and multiplying by MiB rounds
    // down to whole mebibytes: 1,000,000 blocks of 4096 bytes are 3906.25 MiB and give 3906 MiB.
    // If statvfs fails, the length is 0.
    const std::uint64_t length =
        ::statvfs("/", &fs) == 0 ? std::uint64_t{fs.f_blocks} * fs.f_frsize / MiB * MiB : 0;
    v.extents = {VolumeExtentDescription{0, MiB, length}};
    return v;
}

// An empty list is valid and gives no volumes. The result keeps the order of the list, which also
// fixes the numbers in messages and the generated GUIDs.
Result<std::vector<VolumeDescription>> parse_volumes(const json& volumes,
                                                     const std::filesystem::path& base,
                                                     const std::vector<DiskDescription>& disks) {
    if (!volumes.is_array()) return fail(bad("\"volumes\" must be a list"));
    std::vector<VolumeDescription> out;
    std::set<std::string> guids;
    std::set<std::string> mount_points;
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        auto v = parse_volume(volumes[i], i, base, disks);
        if (!v) return fail(v.error());
        // Generated GUIDs take part too: a later volume that spells out the one generated for an
        // earlier entry is refused.
        if (!guids.insert(v->guid).second)
            return fail(bad(fmt::format("volume GUID {} is described twice", v->guid)));
        for (const std::string& m : v->mount_points) {
            // The set is shared by the whole list, so a folder repeated within one volume fails as
            // well. Paths are compared as normalised text, which makes "/a/b" and "/a/./b/" the
            // same mount point.
            if (!mount_points.insert(m).second)
                return fail(bad(fmt::format("two volumes are mounted at {}", m)));
        }
        out.push_back(std::move(*v));
    }
    return out;
}

}  // namespace kd::emulated
