/*
 * Turns JSON text into a checked MachineDescription, or builds the fixed one that needs no file.
 * load_description reads the file and hands its text, with the absolute path, to
 * parse_description. That rejects malformed text, repeated fields and unknown fields before it
 * looks at values, then fills the struct field by field and gives the larger sections to their own
 * parsers. The first problem ends the parse, and the error names the file. The disk images are
 * checked last, by load_description, so text given straight to parse_description does not go
 * through check_disk_images.
 */
#include "platform/emulated/machine_description.h"

#include <fmt/format.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>

namespace kd::emulated {
namespace {

using nlohmann::json;

// The section parsers are not told the file's name, so parse_description passes their error text
// through here to add it.
Error bad(const std::filesystem::path& file, std::string what) {
    return make_error(
        0, fmt::format("the machine description {} is not valid: {}", file.string(), what));
}

// The key must be present: at() throws on a missing one, so callers ask contains() first. An empty
// text is accepted.
Result<std::string> text_field(const json& j, const char* key, const std::filesystem::path& file) {
    const json& v = j.at(key);
    if (!v.is_string()) return fail(bad(file, fmt::format("\"{}\" must be a text", key)));
    return v.get<std::string>();
}

}  // namespace

// Fields not set here keep the struct's defaults, so the file, base and state folder paths stay
// empty.
MachineDescription bare_machine() {
    MachineDescription d;
    // The machine's own disk: present, but not for this program to open.
    DiskDescription own_disk;
    own_disk.number = 0;
    own_disk.open_error = win32::ERROR_ACCESS_DENIED;
    d.disks.push_back(own_disk);
    d.volumes.push_back(bare_system_volume());
    d.system_drive = "/";  // the system volume's mount point
    return d;
}

Result<MachineDescription> parse_description(const std::string& text,
                                             const std::filesystem::path& file) {
    // A field given twice would silently lose one of its values: the keys of every object
    // are tracked while parsing.
    std::vector<std::set<std::string>> open_objects;
    // The callback cannot return an error of its own, so the first repeated key is kept here and
    // reported once parsing has ended.
    std::optional<std::string> repeated;
    // Keeps a stack with one set of keys per object still open, so equal keys clash only within
    // the same object. {"a": {"x": 1}, "b": {"x": 2}} passes, because the set holding the first
    // "x" is popped when its object ends; {"a": 1, "a": 2} fails to insert the second "a" and
    // records it.
    const json::parser_callback_t track_keys = [&](int /*depth*/, json::parse_event_t event,
                                                   json& parsed) {
        if (event == json::parse_event_t::object_start) {
            open_objects.emplace_back();
        } else if (event == json::parse_event_t::object_end) {
            if (!open_objects.empty()) open_objects.pop_back();
        } else if (event == json::parse_event_t::key && !open_objects.empty()) {
            // On a key event the parser hands over the key itself as a JSON string.
            const auto& key = parsed.get_ref<const std::string&>();
            if (!open_objects.back().insert(key).second && !repeated) repeated = key;
        }
        // Returning false would make the parser drop the element.
        return true;
    };
    // With exceptions off, a syntax error gives a discarded value instead of a throw, which is
    // what the next check looks for. Comments in the description are allowed.
    json j = json::parse(text, track_keys, /*allow_exceptions=*/false, /*ignore_comments=*/true);
    if (j.is_discarded()) return fail(bad(file, "it is not well-formed JSON"));
    if (repeated) return fail(bad(file, fmt::format("the field \"{}\" is given twice", *repeated)));
    if (!j.is_object()) return fail(bad(file, "the top level must be an object"));

    // A new field has to be listed here as well as read below, or descriptions that use it are
    // refused. The list turns a misspelt name into an error instead of a silently kept default.
    static const std::set<std::string> known = {"computer_name",
                                                "user_name",
                                                "elevated",
                                                "executable_path",
                                                "inject_fault",
                                                "disks",
                                                "missing_wmi_namespaces",
                                                "missing_privileges",
                                                "volumes",
                                                "system_drive",
                                                "faults",
                                                "time_scale",
                                                "shadow_copy_log",
                                                "network_hosts",
                                                "drives",
                                                "junctions",
                                                "denied_folders",
                                                "linked_connections"};
    for (const auto& [key, value] : j.items()) {
        if (!known.contains(key)) return fail(bad(file, fmt::format("unknown field \"{}\"", key)));
    }

    // Starts from the struct's defaults, not from bare_machine(): a description without "disks" or
    // "volumes" has none.
    MachineDescription d;
    d.file = file;
    d.base = file.parent_path();
    // stem() drops just the last extension: "host.test.json" gives "host.test.state". The folder
    // is only named here, not created.
    d.state_folder = d.base / (file.stem().string() + ".state");
    if (j.contains("computer_name")) {
        auto v = text_field(j, "computer_name", file);
        if (!v) return fail(v.error());
        d.computer_name = *v;
    }
    if (j.contains("user_name")) {
        auto v = text_field(j, "user_name", file);
        if (!v) return fail(v.error());
        d.user_name = *v;
    }
    if (j.contains("elevated")) {
        const json& v = j.at("elevated");
        // Three answers are possible, so the field takes a boolean or one fixed text. The type is
        // tested before get(), which throws on a mismatch.
        if (v.is_boolean()) {
            d.elevation = v.get<bool>() ? Elevation::Elevated : Elevation::NotElevated;
        } else if (v.is_string() && v.get<std::string>() == "unknown") {
            d.elevation = Elevation::Unknown;
        } else {
            return fail(bad(file, "\"elevated\" must be true, false or \"unknown\""));
        }
    }
    if (j.contains("linked_connections")) {
        if (!j.at("linked_connections").is_boolean())
            return fail(bad(file, "\"linked_connections\" must be true or false"));
        d.linked_connections = j.at("linked_connections").get<bool>();
    }
    if (j.contains("executable_path")) {
        auto v = text_field(j, "executable_path", file);
        if (!v) return fail(v.error());
        // Joining keeps an absolute path as it is: with base "/m", "bin/app" becomes "/m/bin/app"
        // while "/opt/app" stays "/opt/app". The shadow copy log follows the same rule.
        d.executable_path = d.base / *v;
    }
    if (j.contains("shadow_copy_log")) {
        auto v = text_field(j, "shadow_copy_log", file);
        if (!v) return fail(v.error());
        d.shadow_copy_log = d.base / *v;
    }
    if (j.contains("inject_fault")) {
        auto v = text_field(j, "inject_fault", file);
        if (!v) return fail(v.error());
        if (*v != "main" && *v != "thread")
            return fail(bad(file, "\"inject_fault\" must be \"main\" or \"thread\""));
        d.inject_fault = *v;
    }
    if (j.contains("missing_wmi_namespaces")) {
        const json& v = j.at("missing_wmi_namespaces");
        if (!v.is_array())
            return fail(bad(file, "\"missing_wmi_namespaces\" must be a list of texts"));
        // Only the type of each entry is checked; any text is accepted as a name.
        for (const json& name : v) {
            if (!name.is_string())
                return fail(bad(file, "\"missing_wmi_namespaces\" must be a list of texts"));
            d.missing_wmi_namespaces.push_back(name.get<std::string>());
        }
    }
    if (j.contains("missing_privileges")) {
        const json& v = j.at("missing_privileges");
        if (!v.is_array()) return fail(bad(file, "\"missing_privileges\" must be a list of texts"));
        for (const json& name : v) {
            if (!name.is_string())
                return fail(bad(file, "\"missing_privileges\" must be a list of texts"));
            d.missing_privileges.push_back(name.get<std::string>());
        }
    }
    if (j.contains("disks")) {
        // Disks have to be read before volumes, because parse_volumes is given the finished disk
        // list.
        auto disks = parse_disks(j.at("disks"), d.base);
        if (!disks) return fail(bad(file, disks.error().text));
        d.disks = std::move(*disks);
    }
    if (j.contains("volumes")) {
        auto volumes = parse_volumes(j.at("volumes"), d.base, d.disks);
        if (!volumes) return fail(bad(file, volumes.error().text));
        d.volumes = std::move(*volumes);
    }
    if (j.contains("system_drive")) {
        auto v = text_field(j, "system_drive", file);
        if (!v) return fail(v.error());
        // A drive letter ("C:") stays as it is; a relative native folder starts where the
        // description lies, as mount points do.
        const bool drive_letter = v->size() == 2 && (*v)[1] == ':';
        // With base "/m", "C:" and "/" stay unchanged, while "x/../root" becomes "/m/root".
        d.system_drive = drive_letter || std::filesystem::path(*v).is_absolute()
                             ? *v
                             : (d.base / *v).lexically_normal().string();
    }
    if (j.contains("faults")) {
        auto faults = parse_faults(j.at("faults"), d.base);
        if (!faults) return fail(bad(file, faults.error().text));
        d.faults = std::move(*faults);
    }
    if (j.contains("time_scale")) {
        auto scale = parse_time_scale(j.at("time_scale"));
        if (!scale) return fail(bad(file, scale.error().text));
        d.time_scale = *scale;
    }
    if (j.contains("network_hosts")) {
        auto hosts = parse_network_hosts(j.at("network_hosts"), d.base);
        if (!hosts) return fail(bad(file, hosts.error().text));
        d.network_hosts = std::move(*hosts);
    }
    if (j.contains("drives")) {
        auto drives = parse_drives(j.at("drives"), d.base);
        if (!drives) return fail(bad(file, drives.error().text));
        d.drives = std::move(*drives);
    }
    // Both fields are folder lists with the same rules, so one loop pairs each key with the member
    // it fills. The key is also passed on for the error text.
    for (auto [key, field] : {std::pair{"junctions", &d.junctions},
                              std::pair{"denied_folders", &d.denied_folders}}) {
        if (!j.contains(key)) continue;
        auto folders = parse_folder_list(j.at(key), key, d.base);
        if (!folders) return fail(bad(file, folders.error().text));
        *field = std::move(*folders);
    }
    return d;
}

Result<MachineDescription> load_description(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    // A file that cannot be opened gets its own message, since nothing is known yet about whether
    // its content is valid.
    if (!in) {
        return fail(make_error(
            0, fmt::format("the machine description {} could not be read", file.string())));
    }
    std::ostringstream text;
    // An empty file gives an empty text, which parse_description refuses as not well-formed JSON.
    text << in.rdbuf();
    // The base and state folders are derived from this path, so making it absolute keeps them
    // right if the working directory changes later.
    const std::filesystem::path absolute = std::filesystem::absolute(file);
    auto description = parse_description(text.str(), absolute);
    // This error already names the file, so it is returned unwrapped; the one from the image check
    // below is not yet wrapped.
    if (!description) return description;
    if (auto images = check_disk_images(description->disks); !images)
        return fail(bad(absolute, images.error().text));
    return description;
}

}  // namespace kd::emulated
