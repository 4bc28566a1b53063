#include "core/exclude/exclude_on_volume.h"

#include <fmt/format.h>

#include <vector>

#include "core/exclude/file_clusters.h"
#include "platform/sys.h"

namespace kd {

namespace {

bool is_not_found(const Error& e) {
    return e.win32_code() == win32::ERROR_FILE_NOT_FOUND ||
           e.win32_code() == win32::ERROR_PATH_NOT_FOUND;
}

// What mapping one file found: its bytes, or nothing when it does not exist or failed.
struct MappedFile {
    bool mapped = false;
    std::uint64_t bytes = 0;
};

class VolumeWalk {
  public:
    VolumeWalk(const std::string& device, std::size_t region_index, std::uint64_t cluster,
               std::string volume, ExclusionReport& report)
        : device_(device), index_(region_index), cluster_(cluster), volume_(std::move(volume)),
          report_(report) {}

    void file_entry(std::string_view entry, ExclusionTier tier) {
        const MappedFile f = map_file(fmt::format("{}\\{}", device_, entry));
        if (f.bytes > 0) add_item(std::string(entry), f.bytes, tier);
    }

    void folder_entry(std::string_view entry, ExclusionTier tier) {
        std::string_view folder = entry;
        if (folder.ends_with('\\')) folder.remove_suffix(1);
        std::uint64_t files = 0;
        std::uint64_t bytes = 0;
        // Depth first: the most recently found subfolder is walked next.
        std::vector<std::pair<std::string, std::uint32_t>> pending{
            {fmt::format("{}\\{}", device_, folder), 0}};
        while (!pending.empty()) {
            auto [path, depth] = std::move(pending.back());
            pending.pop_back();
            walk_folder(path, depth, pending, files, bytes);
        }
        if (files > 0) add_item(fmt::format("{} ({} files)", entry, files), bytes, tier);
    }

  private:
    MappedFile map_file(const std::string& path) {
        auto ranges = file_cluster_ranges(path, cluster_);
        if (!ranges) {
            if (ranges.error().win32_code() != win32::ERROR_FILE_NOT_FOUND)
                report_.failures.push_back(fmt::format("{}: {}", path, ranges.error().message()));
            return {};
        }
        MappedFile f{true, 0};
        auto& excluded = report_.excluded[index_];
        for (const ByteRange& r : *ranges) {
            excluded.push_back(r);
            f.bytes += r.length();
        }
        return f;
    }

    void walk_folder(const std::string& path, std::uint32_t depth,
                     std::vector<std::pair<std::string, std::uint32_t>>& pending,
                     std::uint64_t& files, std::uint64_t& bytes) {
        auto opened = sys::host().create_file(
            path, sys::FILE_READ_ATTRIBUTES | sys::FILE_READ_DATA,
            sys::share_all,
            sys::OPEN_EXISTING, sys::FILE_FLAG_BACKUP_SEMANTICS | sys::FILE_FLAG_OPEN_REPARSE_POINT);
        if (!opened) {
            if (!is_not_found(opened.error()))
                report_.failures.push_back(
                    fmt::format("{}: cannot open: {}", path, opened.error().message()));
            return;
        }
        const sys::OwnedHandle folder(*opened);
        // A junction or symbolic link leads elsewhere, possibly out of the snapshot onto the live
        // volume: it is opened as the link itself (above) and not walked.
        auto basic = sys::host().file_basic_info(folder.get());
        if (basic && (basic->attributes & sys::FILE_ATTRIBUTE_REPARSE_POINT) != 0) return;
        std::vector<std::string> subfolders;
        for (;;) {
            auto batch = sys::host().directory_entries(folder.get(), folder_listing_buffer_bytes);
            if (!batch) {
                if (batch.error().win32_code() != win32::ERROR_NO_MORE_FILES)
                    report_.failures.push_back(
                        fmt::format("{}: cannot list: {}", path, batch.error().message()));
                break;
            }
            for (const sys::DirectoryEntryInfo& e : *batch) {
                if (e.name == "." || e.name == "..") continue;
                const std::string child = fmt::format("{}\\{}", path, e.name);
                if ((e.attributes & sys::FILE_ATTRIBUTE_DIRECTORY) != 0) {
                    subfolders.push_back(child);
                    continue;
                }
                // A file-level link: its own record holds no data clusters worth zeroing.
                if ((e.attributes & sys::FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                    (e.ea_size & sys::IO_REPARSE_TAG_NAME_SURROGATE_BIT) != 0)
                    continue;
                const MappedFile f = map_file(child);
                if (!f.mapped) continue;
                ++files;
                bytes += f.bytes;
            }
        }
        if (depth >= exclusion_walk_depth) return;
        // Pushed in reverse so that they are walked in listing order.
        for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it)
            pending.emplace_back(std::move(*it), depth + 1);
    }

    void add_item(std::string label, std::uint64_t bytes, ExclusionTier tier) {
        report_.items.push_back({fmt::format("{} on {}", label, volume_), bytes, tier});
    }

    const std::string& device_;
    std::size_t index_;
    std::uint64_t cluster_;
    std::string volume_;
    ExclusionReport& report_;
};

}  // namespace

std::string volume_label_of(const Region& region) {
    const std::size_t cut = region.description.find(" (");
    return cut == std::string::npos ? region.description : region.description.substr(0, cut);
}

void exclude_on_volume(const std::string& device_path, const Region& region,
                       std::size_t region_index, std::uint64_t cluster_size,
                       const ExclusionSet& set, ExclusionReport& report) {
    VolumeWalk walk(device_path, region_index, cluster_size, volume_label_of(region), report);
    for (ExclusionTier tier : all_exclusion_tiers) {
        if (!set.contains(tier)) continue;
        for (std::string_view entry : tier_entries(tier)) {
            if (entry.ends_with('\\'))
                walk.folder_entry(entry, tier);
            else
                walk.file_entry(entry, tier);
        }
    }
}

void enable_backup_privilege(ExclusionReport& report) {
    if (auto enabled = sys::host().enable_privilege("SeBackupPrivilege"); !enabled)
        report.failures.push_back(
            fmt::format("could not enable backup privilege: {}", enabled.error().message()));
}

}  // namespace kd
