/*
 * Writes a run's record as JSON into the program's folder, under a name made from the UTC start
 * and the process id. write_clone_log runs the steps and returns the first error, or the path
 * written.
 */
#include "core/record/clone_log.h"

#include <fmt/format.h>

#include "core/diag/exe_info.h"
#include "core/record/text_file.h"
#include "platform/sys.h"

namespace kd {

std::string clone_log_name(std::string_view timestamp_utc, std::uint32_t process_id) {
    std::string stamp;
    // Windows allows no colon in a file name. "T07:08:09" becomes "-070809".
    for (const char c : timestamp_utc) {
        if (c == ':' || c == '-' || c == '.') continue;
        stamp += c == 'T' ? '-' : c;
    }
    return fmt::format("clone.{}-{}.log", stamp, process_id);
}

Result<void> create_folders(const std::string& folder) {
    sys::Host& h = sys::host();
    // An existing folder ends the recursion; a file of that name is an error.
    if (auto found = h.file_attribute_data(folder)) {
        if (found->attributes & sys::FILE_ATTRIBUTE_DIRECTORY) return {};
        return fail(win32_error(win32::ERROR_ALREADY_EXISTS));
    }
    // Parents are made first, from the top down. A folder that is its own parent stops the climb.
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
    const std::string path =
        join_path(*folder, clone_log_name(record.timestamp_utc, sys::host().process_id()));
    if (auto written = write_text_file(path, to_json(record) + "\n"); !written)
        return fail(written.error());
    return path;
}

}  // namespace kd
