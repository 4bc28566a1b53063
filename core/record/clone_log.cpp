/*
 * Writes a finished run record to a file in the executable's folder. write_clone_log makes sure
 * the folder exists, names the file after the record's start text and the process id, and writes
 * the JSON. The first step that fails ends the work and its error goes to the caller.
 */
#include "core/record/clone_log.h"

#include <fmt/format.h>

#include <span>

#include "core/diag/exe_info.h"
#include "platform/sys.h"

namespace kd {

std::string clone_log_name(std::string_view timestamp_utc, std::uint32_t process_id) {
    std::string stamp;
    for (const char c : timestamp_utc) {
        // Windows file names cannot hold a colon. A time part "T07:08:09.5Z" becomes "-0708095Z".
        if (c == ':' || c == '-' || c == '.') continue;
        stamp += c == 'T' ? '-' : c;
    }
    return fmt::format("clone.{}-{}.log", stamp, process_id);
}

Result<void> create_folders(const std::string& folder) {
    sys::Host& h = sys::host();
    if (auto found = h.file_attribute_data(folder)) {
        if (found->attributes & sys::FILE_ATTRIBUTE_DIRECTORY) return {};
        // Something that is not a directory already has this name, so the folder cannot be made.
        return fail(win32_error(win32::ERROR_ALREADY_EXISTS));
    }
    // Parents come first, since a directory can only be made inside an existing one. A path that
    // is its own parent ends the recursion.
    if (auto parent = parent_folder(folder); parent && *parent != folder) {
        if (auto made = create_folders(*parent); !made) return made;
    }
    auto made = h.create_directory(folder);
    // Another process may have made it meanwhile.
    if (!made && made.error().win32_code() != win32::ERROR_ALREADY_EXISTS) return made;
    return {};
}

Result<std::string> write_clone_log(const AuditRecord& record) {
    auto folder = exe_folder();
    if (!folder) return fail(folder.error());
    if (auto made = create_folders(*folder); !made) return fail(made.error());
    sys::Host& h = sys::host();
    const std::string path =
        join_path(*folder, clone_log_name(record.timestamp_utc, h.process_id()));
    auto handle = h.create_file(path, sys::GENERIC_WRITE, sys::FILE_SHARE_READ, sys::CREATE_ALWAYS,
                                sys::FILE_ATTRIBUTE_NORMAL);
    if (!handle) return fail(handle.error());
    sys::OwnedHandle file(*handle);
    const std::string json = to_json(record) + "\n";
    std::span<const std::byte> rest = std::as_bytes(std::span(json.data(), json.size()));
    while (!rest.empty()) {
        auto n = h.write_file(file.get(), rest);
        if (!n) return fail(n.error());
        // A write may take fewer bytes than offered, so the loop goes on with the rest; a write of
        // 0 bytes would keep it running forever.
        if (*n == 0) return fail(win32_error(win32::ERROR_WRITE_FAULT));
        rest = rest.subspan(*n);
    }
    return path;
}

}  // namespace kd
