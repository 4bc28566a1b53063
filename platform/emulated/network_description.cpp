/*
 * Converts the parsed JSON of network hosts, drive letters and folder lists into description
 * structs, checking as it goes. The host and drive lists run an element parser on each entry in
 * turn, stop at the first error and compare each new entry with those already accepted to refuse
 * duplicates. An element parser refuses unknown fields first, then reads the optional ones over
 * the struct's defaults, and a share or drive ends with the checks that involve several fields.
 * Folder paths go through machine_folder, so they all end up in one form. Nothing is kept between
 * calls.
 */
#include "platform/emulated/network_description.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/sys.h"

namespace kd::emulated {
namespace {

using nlohmann::json;

// The text says which entry is wrong but not which file; parse_description adds that.
Error bad(const std::string& what) {
    return make_error(0, what);
}

// Has to run before an element's fields are read: it also establishes that the value is an object,
// without which at() would throw.
Result<void> only(const json& j, const std::string& name, std::initializer_list<const char*> keys) {
    if (!j.is_object()) return fail(bad(fmt::format("{} must be an object", name)));
    for (const auto& [key, value] : j.items()) {
        // The key is a std::string, so this compares characters, not pointers.
        if (std::ranges::find_if(keys, [&](const char* k) { return key == k; }) == keys.end())
            return fail(bad(fmt::format("{}: unknown field \"{}\"", name, key)));
    }
    return {};
}

// The key must be present; callers test contains() first. `name` is the entry's label in messages,
// such as "drive 2".
Result<std::string> text(const json& j, const char* key, const std::string& name,
                         bool may_be_empty = true) {
    const json& v = j.at(key);
    if (!v.is_string() || (!may_be_empty && v.get<std::string>().empty()))
        return fail(bad(fmt::format("{}: \"{}\" must be a{} text", name, key,
                                    may_be_empty ? "" : " non-empty")));
    return v.get<std::string>();
}

// The minimum of 1 refuses 0, so "no error" is expressed by leaving the field out. Negative
// numbers and fractions are refused too, since they are not stored as unsigned.
Result<std::uint32_t> error_code(const json& j, const char* key, const std::string& name,
                                 std::uint32_t min = 1) {
    const json& v = j.at(key);
    // The range is checked in 64 bits before narrowing: 4294967296 cast straight to 32 bits would
    // turn into 0.
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() < min ||
        v.get<std::uint64_t>() > 0xFFFFFFFFu)
        return fail(bad(fmt::format("{}: \"{}\" must be a whole number from {} to 4294967295",
                                    name, key, min)));
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}

// Numbers and texts are not converted: 1 and "true" are both refused.
Result<bool> flag(const json& j, const char* key, const std::string& name) {
    const json& v = j.at(key);
    if (!v.is_boolean()) return fail(bad(fmt::format("{}: \"{}\" must be true or false", name, key)));
    return v.get<bool>();
}

// A named kind or its number.
Result<std::uint32_t> kind(const json& j, const char* key, const std::string& name,
                           std::initializer_list<std::pair<const char*, std::uint32_t>> names) {
    const json& v = j.at(key);
    // A number is taken without being compared with the named values, so a description can use a
    // kind that has no name here.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xFFFFFFFFu)
        return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    if (v.is_string()) {
        // Names match exactly, including case: "Disk" is not "disk". An unknown name drops through
        // to the error below, as does a negative number.
        for (const auto& [n, value] : names) {
            if (v.get<std::string>() == n) return value;
        }
    }
    // Each choice brings its own comma and space, which is why the message has no space before
    // "or": it reads "disk", "print", "device", "ipc", or a number.
    std::string choices;
    for (const auto& [n, value] : names)
        choices += fmt::format("\"{}\", ", n);
    return fail(bad(fmt::format("{}: \"{}\" must be one of {}or a number", name, key, choices)));
}

Result<ShareDescription> parse_share(const json& j, const std::string& name,
                                     const std::filesystem::path& base) {
    if (auto ok = only(j, name, {"name", "type", "administrative", "remark", "folder", "error"});
        !ok)
        return fail(ok.error());
    ShareDescription s;
    if (!j.contains("name")) return fail(bad(fmt::format("{} needs a \"name\"", name)));
    auto n = text(j, "name", name);
    if (!n) return fail(n.error());
    s.name = *n;
    if (j.contains("type")) {
        auto t = kind(j, "type", name, {{"disk", 0}, {"print", 1}, {"device", 2}, {"ipc", 3}});
        if (!t) return fail(t.error());
        s.type = *t;
    }
    if (j.contains("administrative")) {
        auto a = flag(j, "administrative", name);
        if (!a) return fail(a.error());
        // Has to follow the reading of "type", whose assignment would erase the bit. A print share
        // marked administrative becomes 1 | 0x80000000 = 0x80000001. With false, a bit already
        // given through a numeric type stays set.
        if (*a) s.type |= sys::STYPE_SPECIAL;
    }
    if (j.contains("remark")) {
        auto r = text(j, "remark", name);
        if (!r) return fail(r.error());
        s.remark = *r;
    }
    if (j.contains("folder")) {
        // An empty folder is refused because machine_folder would turn it into the base folder
        // itself.
        auto f = text(j, "folder", name, false);
        if (!f) return fail(f.error());
        s.folder = machine_folder(base, *f);
    }
    if (j.contains("error")) {
        auto e = error_code(j, "error", name);
        if (!e) return fail(e.error());
        s.error = *e;
    }
    // The mask drops the top four bits, so an administrative disk share, 0x80000000, still
    // compares as a disk share. Other kinds need no folder. The check comes last because it needs
    // the type, the folder and the error together.
    if ((s.type & 0x0FFFFFFFu) == sys::STYPE_DISKTREE && s.folder.empty() && !s.error)
        return fail(bad(fmt::format("{}: a disk share needs a \"folder\" or an \"error\"", name)));
    return s;
}

Result<NetworkHostDescription> parse_host(const json& j, const std::string& name,
                                          const std::filesystem::path& base) {
    if (auto ok = only(j, name, {"name", "answers", "enum_status", "shares"}); !ok)
        return fail(ok.error());
    NetworkHostDescription h;
    if (!j.contains("name")) return fail(bad(fmt::format("{} needs a \"name\"", name)));
    auto n = text(j, "name", name, false);
    if (!n) return fail(n.error());
    h.name = *n;
    // Shares have their own list, so a name like "nas\pub" is an error rather than a host with a
    // share.
    if (h.name.find_first_of("\\/") != std::string::npos)
        return fail(bad(fmt::format("{}: \"name\" is a host name, without separators", name)));
    if (j.contains("answers")) {
        auto a = flag(j, "answers", name);
        if (!a) return fail(a.error());
        h.answers = *a;
    }
    if (j.contains("enum_status")) {
        // error_code refuses 0 here, so a host whose shares are listed normally leaves this field
        // out.
        auto s = error_code(j, "enum_status", name);
        if (!s) return fail(s.error());
        h.enum_status = *s;
    }
    if (j.contains("shares")) {
        const json& shares = j.at("shares");
        if (!shares.is_array())
            return fail(bad(fmt::format("{}: \"shares\" must be a list", name)));
        for (std::size_t i = 0; i < shares.size(); ++i) {
            // Labels nest and count from 1, so a message can start with "network host 2 share 1".
            auto s = parse_share(shares[i], fmt::format("{} share {}", name, i + 1), base);
            if (!s) return fail(s.error());
            h.shares.push_back(std::move(*s));
        }
    }
    return h;
}

// Compares byte by byte without regard to case: "NAS" equals "nas", and names of different lengths
// are never equal. The cast is needed because tolower is undefined for negative char values other
// than EOF.
bool same_name(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

Result<DriveDescription> parse_drive(const json& j, const std::string& name,
                                     const std::filesystem::path& base) {
    if (auto ok = only(j, name, {"letter", "type", "folder", "label", "file_system", "remote"});
        !ok)
        return fail(ok.error());
    DriveDescription d;
    if (!j.contains("letter")) return fail(bad(fmt::format("{} needs a \"letter\"", name)));
    auto letter = text(j, "letter", name, false);
    if (!letter) return fail(letter.error());
    // text() has already refused an empty value, so there is a first character to read. Storing it
    // in upper case lets parse_drives find "c" and "C" to be the same drive with a plain
    // comparison.
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>((*letter)[0])));
    // The size check refuses "C:" as well; only the bare letter is accepted.
    if (letter->size() != 1 || c < 'A' || c > 'Z')
        return fail(bad(fmt::format("{}: \"letter\" must be one letter from A to Z", name)));
    d.letter = c;
    if (j.contains("type")) {
        auto t = kind(j, "type", name,
                      {{"unknown", sys::DRIVE_UNKNOWN},
                       {"removable", sys::DRIVE_REMOVABLE},
                       {"fixed", sys::DRIVE_FIXED},
                       {"remote", sys::DRIVE_REMOTE},
                       {"cdrom", sys::DRIVE_CDROM},
                       {"ramdisk", sys::DRIVE_RAMDISK}});
        if (!t) return fail(t.error());
        d.type = *t;
    }
    if (j.contains("folder")) {
        // A drive without a medium is described by leaving "folder" out; an empty text is an
        // error.
        auto f = text(j, "folder", name, false);
        if (!f) return fail(f.error());
        d.folder = machine_folder(base, *f);
    }
    // An absent key keeps the default, so the file system stays "NTFS", while an empty text
    // replaces it.
    for (auto [key, field] : {std::pair{"label", &d.label}, std::pair{"file_system", &d.file_system},
                              std::pair{"remote", &d.remote}}) {
        if (!j.contains(key)) continue;
        auto v = text(j, key, name);
        if (!v) return fail(v.error());
        *field = *v;
    }
    if (!d.remote.empty() && (d.remote.size() < 3 || d.remote.substr(0, 2) != "\\\\"))
        return fail(bad(fmt::format("{}: \"remote\" must be a UNC path \\\\host\\share", name)));
    // A remote type and a remote path need each other. A drive with "remote" but no "type" is
    // refused by the next check, since the default type 3 is a fixed drive. Both checks wait until
    // the two fields have been read.
    if (d.type == sys::DRIVE_REMOTE && d.remote.empty())
        return fail(bad(fmt::format("{}: a remote drive needs its \"remote\" path", name)));
    if (d.type != sys::DRIVE_REMOTE && !d.remote.empty())
        return fail(bad(fmt::format("{}: only a remote drive has a \"remote\" path", name)));
    return d;
}

}  // namespace

// With base "/m", "a/../b/" is joined to "/m/a/../b/", normalised to "/m/b/" and trimmed to
// "/m/b". An absolute folder replaces the base. The result is absolute only if the base or the
// folder is.
std::string machine_folder(const std::filesystem::path& base, const std::string& folder) {
    std::string f = (base / folder).lexically_normal().string();
    // Normalising keeps a trailing separator, so it is removed here. The size test keeps the root
    // "/" from becoming empty.
    while (f.size() > 1 && f.back() == '/')
        f.pop_back();
    return f;
}

Result<std::vector<NetworkHostDescription>> parse_network_hosts(
    const json& hosts, const std::filesystem::path& base) {
    if (!hosts.is_array()) return fail(bad("\"network_hosts\" must be a list"));
    std::vector<NetworkHostDescription> out;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        auto h = parse_host(hosts[i], fmt::format("network host {}", i + 1), base);
        if (!h) return fail(h.error());
        // Looking at earlier entries is enough, since each later one is compared in its own turn.
        // Hosts that differ only in case count as the same.
        for (const auto& other : out) {
            if (same_name(other.name, h->name))
                return fail(bad(fmt::format("network host {} is described twice", h->name)));
        }
        out.push_back(std::move(*h));
    }
    return out;
}

Result<std::vector<DriveDescription>> parse_drives(const json& drives,
                                                   const std::filesystem::path& base) {
    if (!drives.is_array()) return fail(bad("\"drives\" must be a list"));
    std::vector<DriveDescription> out;
    for (std::size_t i = 0; i < drives.size(); ++i) {
        auto d = parse_drive(drives[i], fmt::format("drive {}", i + 1), base);
        if (!d) return fail(d.error());
        // Both letters are already in upper case, so == is enough.
        for (const auto& other : out) {
            if (other.letter == d->letter)
                return fail(bad(fmt::format("drive {} is described twice", d->letter)));
        }
        out.push_back(std::move(*d));
    }
    return out;
}

// One wrong entry fails the whole list. Order and repeats are kept as given.
Result<std::vector<std::string>> parse_folder_list(const json& folders, const char* key,
                                                   const std::filesystem::path& base) {
    std::vector<std::string> out;
    if (!folders.is_array()) return fail(bad(fmt::format("\"{}\" must be a list of paths", key)));
    for (const json& f : folders) {
        if (!f.is_string() || f.get<std::string>().empty())
            return fail(bad(fmt::format("\"{}\" must be a list of paths", key)));
        out.push_back(machine_folder(base, f.get<std::string>()));
    }
    return out;
}

}  // namespace kd::emulated
