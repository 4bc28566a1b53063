#include "platform/emulated/disk_description.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace kd::emulated {
namespace {

using nlohmann::json;

Error bad(std::string what) {
    return make_error(0, std::move(what));
}

std::string lower(std::string s) {
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

Result<std::optional<std::string>> optional_text(const json& disk, const char* key,
                                                 std::uint32_t number) {
    if (!disk.contains(key) || disk.at(key).is_null()) return std::optional<std::string>{};
    if (!disk.at(key).is_string())
        return fail(bad(fmt::format("disk {}: \"{}\" must be a text or null", number, key)));
    return std::optional<std::string>{disk.at(key).get<std::string>()};
}

Result<std::uint32_t> whole_number(const json& value, const char* key, std::uint32_t number,
                                   std::uint64_t max = 0xFFFFFFFFu) {
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > max)
        return fail(
            bad(fmt::format("disk {}: \"{}\" must be a whole number up to {}", number, key, max)));
    return static_cast<std::uint32_t>(value.get<std::uint64_t>());
}

Result<bool> flag(const json& disk, const char* key, std::uint32_t number) {
    if (!disk.contains(key)) return false;
    if (!disk.at(key).is_boolean())
        return fail(bad(fmt::format("disk {}: \"{}\" must be true or false", number, key)));
    return disk.at(key).get<bool>();
}

bool valid_sector(std::uint32_t s) {
    return s >= 512 && s <= 65536 && (s & (s - 1)) == 0;
}

Result<DiskDescription> parse_disk(const json& disk, const std::filesystem::path& base) {
    if (!disk.is_object() || !disk.contains("number"))
        return fail(bad("every disk must be an object with a \"number\""));
    auto number = whole_number(disk.at("number"), "number", 0);
    if (!number) return fail(number.error());
    DiskDescription d;
    d.number = *number;

    static const std::set<std::string> known = {
        "number",     "image",      "vendor",           "product",         "revision", "serial",
        "bus",        "removable",  "logical_sector",   "physical_sector", "offline",  "read_only",
        "open_error", "unanswered", "write_open_error", "read_only_stays", "path_of"};
    for (const auto& [key, value] : disk.items()) {
        if (!known.contains(key))
            return fail(bad(fmt::format("disk {}: unknown field \"{}\"", d.number, key)));
    }

    if (disk.contains("path_of")) {
        auto of = whole_number(disk.at("path_of"), "path_of", 0);
        if (!of) return fail(of.error());
        d.path_of = *of;
    }
    if (disk.contains("image")) {
        if (!disk.at("image").is_string())
            return fail(bad(fmt::format("disk {}: \"image\" must be a path", d.number)));
        d.image = base / disk.at("image").get<std::string>();
    }
    for (auto [key, field] : {std::pair{"vendor", &d.vendor}, std::pair{"product", &d.product},
                              std::pair{"revision", &d.revision}, std::pair{"serial", &d.serial}}) {
        auto text = optional_text(disk, key, d.number);
        if (!text) return fail(text.error());
        *field = *text;
    }
    if (disk.contains("bus")) {
        const json& bus = disk.at("bus");
        if (bus.is_string()) {
            auto value = bus_type_from_name(bus.get<std::string>());
            if (!value)
                return fail(bad(
                    fmt::format("disk {}: unknown bus \"{}\"", d.number, bus.get<std::string>())));
            d.bus = *value;
        } else {
            auto value = whole_number(bus, "bus", d.number);
            if (!value) return fail(value.error());
            d.bus = *value;
        }
    }
    auto removable = flag(disk, "removable", d.number);
    auto offline = flag(disk, "offline", d.number);
    auto read_only = flag(disk, "read_only", d.number);
    auto read_only_stays = flag(disk, "read_only_stays", d.number);
    for (const auto* r : {&removable, &offline, &read_only, &read_only_stays})
        if (!*r) return fail(r->error());
    if (d.bus == bus_type_from_name("File-backed virtual")) d.backing_file = d.image;
    d.removable = *removable;
    d.offline = *offline;
    d.read_only = *read_only;
    d.read_only_stays = *read_only_stays;

    if (disk.contains("logical_sector")) {
        auto s = whole_number(disk.at("logical_sector"), "logical_sector", d.number);
        if (!s) return fail(s.error());
        if (!valid_sector(*s))
            return fail(bad(fmt::format(
                "disk {}: \"logical_sector\" must be a power of two from 512 to 65536", d.number)));
        d.logical_sector = *s;
    }
    d.physical_sector = d.logical_sector;
    if (disk.contains("physical_sector")) {
        auto s = whole_number(disk.at("physical_sector"), "physical_sector", d.number);
        if (!s) return fail(s.error());
        if (*s != 0 && (!valid_sector(*s) || *s < d.logical_sector))
            return fail(
                bad(fmt::format("disk {}: \"physical_sector\" must be 0 or a power of two "
                                "not below the logical sector",
                                d.number)));
        d.physical_sector = *s;
    }
    for (auto [key, field] : {std::pair{"open_error", &d.open_error},
                              std::pair{"write_open_error", &d.write_open_error}}) {
        if (!disk.contains(key)) continue;
        auto code = whole_number(disk.at(key), key, d.number, 0xFFFF);
        if (!code || *code == 0)
            return fail(bad(fmt::format(
                "disk {}: \"{}\" must be a Win32 error code from 1 to 65535", d.number, key)));
        *field = *code;
    }
    if (d.image.empty() && !d.open_error)
        return fail(
            bad(fmt::format("disk {}: an \"image\" is needed unless the disk has an "
                            "\"open_error\"",
                            d.number)));
    if (disk.contains("unanswered")) {
        static const std::set<std::string> queries = {"descriptor", "alignment", "layout",
                                                      "geometry",   "length",    "attributes"};
        const json& list = disk.at("unanswered");
        if (!list.is_array())
            return fail(bad(fmt::format("disk {}: \"unanswered\" must be a list", d.number)));
        for (const json& q : list) {
            if (!q.is_string() || !queries.contains(q.get<std::string>()))
                return fail(bad(fmt::format(
                    "disk {}: \"unanswered\" holds descriptor, alignment, layout, geometry, "
                    "length or attributes",
                    d.number)));
            d.unanswered.insert(q.get<std::string>());
        }
    }
    return d;
}

// What keeps `image` from backing a disk, or nothing.
std::optional<std::string> image_problem(const std::filesystem::path& image) {
    struct stat st {};
    if (::stat(image.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return "does not exist";
        if (errno == ELOOP) return "is a loop of symbolic links";
        return fmt::format("cannot be reached: {}", std::strerror(errno));
    }
    if (S_ISDIR(st.st_mode)) return "is a folder, not a file";
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
        return "is neither a regular file nor a block device";
    const int fd = ::open(image.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fmt::format("cannot be read: {}", std::strerror(errno));
    ::close(fd);
    return std::nullopt;
}

}  // namespace

Result<void> check_disk_images(const std::vector<DiskDescription>& disks) {
    for (const DiskDescription& d : disks) {
        if (d.open_error || d.medium || d.image.empty()) continue;
        if (auto problem = image_problem(d.image))
            return fail(
                bad(fmt::format("disk {}: the image {} {}", d.number, d.image.string(), *problem)));
    }
    return {};
}

std::optional<std::uint32_t> bus_type_from_name(const std::string& name) {
    static constexpr std::array<const char*, 19> names = {
        "SCSI",           "ATAPI", "ATA",  "IEEE 1394", "SSA",
        "Fibre Channel",  "USB",   "RAID", "iSCSI",     "SAS",
        "SATA",           "SD",    "MMC",  "Virtual",   "File-backed virtual",
        "Storage Spaces", "NVMe",  "SCM",  "UFS"};
    const std::string wanted = lower(name);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (lower(names[i]) == wanted) return static_cast<std::uint32_t>(i + 1);
    }
    return std::nullopt;
}

Result<std::vector<DiskDescription>> parse_disks(const json& disks,
                                                 const std::filesystem::path& base) {
    if (!disks.is_array()) return fail(bad("\"disks\" must be a list"));
    std::vector<DiskDescription> out;
    std::set<std::uint32_t> numbers;
    for (const json& disk : disks) {
        auto d = parse_disk(disk, base);
        if (!d) return fail(d.error());
        if (!numbers.insert(d->number).second)
            return fail(bad(fmt::format("disk {} is described twice", d->number)));
        out.push_back(std::move(*d));
    }
    // Two disks on one file are one disk seen twice, which a machine has only through further
    // paths to the same storage: every disk on a file but one must say so.
    for (std::size_t i = 0; i < out.size(); ++i) {
        for (std::size_t j = i + 1; j < out.size(); ++j) {
            const DiskDescription& a = out[i];
            const DiskDescription& b = out[j];
            if (a.image.empty() || b.image.empty() || a.path_of || b.path_of) continue;
            std::error_code ec;
            if (!std::filesystem::equivalent(a.image, b.image, ec) &&
                a.image.lexically_normal() != b.image.lexically_normal())
                continue;
            return fail(bad(fmt::format(
                "disks {} and {} use the same image; mark the second as \"path_of\" the first if "
                "it is another path to the same disk",
                a.number, b.number)));
        }
    }
    return out;
}

}  // namespace kd::emulated
