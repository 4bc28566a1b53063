/*
 * Resolves a path to its file, one folder at a time from the root directory. find_path splits the
 * path, lists each folder's index, compares the names as UTF-8 and loads the record of the match,
 * which becomes the next folder. An empty path gives the root itself.
 */
#include "platform/emulated/fs/ntfs_path.h"

#include <vector>

#include "platform/utf8.h"

namespace kd::emulated::fs {
namespace {

constexpr std::size_t max_components = 512;

// Folds ASCII letters only; other characters must match exactly.
char fold(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // Runs one past the end so that the last component is closed too. Empty components are
    // dropped: "a//b/" gives "a" and "b".
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '\\' || path[i] == '/') {
            if (i > start) out.push_back(path.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

}  // namespace

std::string utf8_name(const std::u16string& name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char32_t c = name[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 &&
            name[i + 1] <= 0xDFFF) {
            // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (name[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // An unpaired surrogate has no UTF-8 form and becomes the replacement character.
            c = 0xFFFD;
        }
        append_utf8(out, c);
    }
    return out;
}

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

Result<NtfsFile> find_path(const NtfsReader& reader, std::string_view path) {
    const auto parts = components(path);
    if (parts.size() > max_components) return fail(win32_error(win32::ERROR_FILENAME_EXCED_RANGE));
    auto current = NtfsFile::load(reader, root_record);
    if (!current) return fail(current.error());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        const Error missing = win32_error(last ? win32::ERROR_FILE_NOT_FOUND
                                               : win32::ERROR_PATH_NOT_FOUND);
        // Applies to the folders passed through, not to the file found: a reparse point is
        // returned when it is the last component, but is not followed.
        if (!current->is_directory() || current->reparse_tag())
            return fail(win32_error(win32::ERROR_PATH_NOT_FOUND));
        auto entries = index_entries(reader, *current);
        if (!entries) return fail(entries.error());
        const IndexEntry* found = nullptr;
        for (const IndexEntry& e : *entries) {
            // DOS-only names are in the list as well, so a short name also finds its file.
            if (!is_metafile(e.reference) && same_name(utf8_name(e.key.name), parts[i])) {
                found = &e;
                break;
            }
        }
        if (!found) return fail(missing);
        auto next = NtfsFile::load(reader, record_of(found->reference));
        if (!next) return fail(next.error());
        current = std::move(next);
    }
    return current;
}

}  // namespace kd::emulated::fs
