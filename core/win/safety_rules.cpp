#include "core/win/safety_rules.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/text/shown_text.h"
#include "core/win/same_file.h"

namespace kd {
namespace {

Objection unknown(const char* what) {
    return {
        fmt::format("{} could not be determined. An unknown answer is not treated as a safe one.",
                    what),
        std::nullopt};
}

bool contains(const std::vector<std::uint32_t>& disks, std::uint32_t number) {
    return std::find(disks.begin(), disks.end(), number) != disks.end();
}

void judge_source(const CloneSource& source, const DiskIdentity& target,
                  const std::vector<VolumeInfo>& volumes, std::vector<Objection>& out) {
    if (const auto* disk = std::get_if<DiskSource>(&source)) {
        if (disk->number == target.number)
            out.push_back(
                {fmt::format("source and target are both disk:{}.", target.number), std::nullopt});
        return;
    }
    const auto& image = std::get<ImageFileSource>(source);
    if (image.attached_disk == target.number) {
        out.push_back({fmt::format("the source image {} is attached as disk:{}, which is the "
                                   "target. Writing would overwrite the image while it is being "
                                   "read.",
                                   shown_text(image.path), target.number),
                       std::nullopt});
        return;
    }
    if (target.bus.kind == BusKind::FileBackedVirtual) {
        // A virtual disk attached from the source image itself: a different disk number, the
        // same bytes.
        const std::string what =
            fmt::format("whether disk:{} is attached from the source image", target.number);
        if (!target.backing_file) {
            out.push_back(unknown(what.c_str()));
        } else if (auto same = same_file(image.path, *target.backing_file); !same) {
            out.push_back(unknown(what.c_str()));
        } else if (*same) {
            out.push_back({fmt::format("disk:{} is attached from {}, the source image. Writing it "
                                       "would overwrite the image while it is being read.",
                                       target.number, shown_text(image.path)),
                           std::nullopt});
            return;
        }
    }
    if (!is_local_path(image.path)) return;
    const auto hosting = disks_hosting(volumes, image.path);
    if (!hosting) {
        out.push_back(unknown("the disk hosting the source image"));
    } else if (contains(*hosting, target.number)) {
        out.push_back({fmt::format("the source image {} lives on disk:{}, which is the target. "
                                   "Writing would overwrite the image while it is being read.",
                                   shown_text(image.path), target.number),
                       std::nullopt});
    }
}

std::string trimmed_upper(std::string_view text) {
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Whether two disk numbers show one disk: the same serial and the same partition-table
// identity. Either missing proves nothing.
bool same_disk(const DiskIdentity& a, const DiskIdentity& b) {
    if (!a.serial || !b.serial || trimmed_upper(*a.serial).empty() ||
        trimmed_upper(*a.serial) != trimmed_upper(*b.serial))
        return false;
    if (a.table.style != b.table.style) return false;
    if (a.table.style == PartitionStyle::Gpt)
        return a.table.disk_guid != sys::Guid{} && a.table.disk_guid == b.table.disk_guid;
    if (a.table.style == PartitionStyle::Mbr)
        return a.table.signature != 0 && a.table.signature == b.table.signature;
    return false;
}

std::vector<std::uint32_t> protected_numbers(const HostDisks& hosts, const CloneSource& source) {
    std::vector<std::uint32_t> numbers = hosts.system;
    if (hosts.executable) numbers.insert(numbers.end(), hosts.executable->begin(),
                                         hosts.executable->end());
    if (const auto* disk = std::get_if<DiskSource>(&source)) numbers.push_back(disk->number);
    if (const auto* image = std::get_if<ImageFileSource>(&source); image && image->attached_disk)
        numbers.push_back(*image->attached_disk);
    std::ranges::sort(numbers);
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    return numbers;
}

void judge_identity(const CloneSource& source, const DiskIdentity& target,
                    const HostDisks& hosts, const std::vector<DiskIdentity>& known,
                    std::vector<Objection>& out) {
    const std::vector<std::uint32_t> guarded = protected_numbers(hosts, source);
    for (const DiskIdentity& other : known) {
        if (other.number == target.number || !contains(guarded, other.number)) continue;
        if (!same_disk(target, other)) continue;
        out.push_back(
            {fmt::format("disk:{} reports the identity of disk:{} (serial {}, {}): it is the same "
                         "disk seen twice, for example through a second path without its "
                         "multipath driver, and disk:{} must not be written.",
                         target.number, other.number, shown_text(*target.serial),
                         describe(target.table), other.number),
             std::nullopt});
    }
}

}  // namespace

std::vector<DiskIdentity> protected_identities(const HostDisks& hosts, const CloneSource& source) {
    std::vector<DiskIdentity> known;
    for (const std::uint32_t number : protected_numbers(hosts, source)) {
        if (auto identity = query_disk(number)) known.push_back(std::move(*identity));
    }
    return known;
}

SafetyVerdict judge_target(const CloneSource& source, const DiskIdentity& target,
                           const std::vector<VolumeInfo>& volumes, const HostDisks& hosts,
                           const std::vector<DiskIdentity>& known_disks) {
    SafetyVerdict verdict;
    auto& hard = verdict.unclearable;
    if (hosts.system.empty()) hard.push_back(unknown("the disk hosting the running OS"));
    if (!hosts.executable) hard.push_back(unknown("the disk hosting this executable"));
    if (contains(hosts.system, target.number))
        hard.push_back({fmt::format("disk:{} hosts the running operating system. Writing to it "
                                    "would destroy the system this process is running on.",
                                    target.number),
                        std::nullopt});
    if (hosts.executable && contains(*hosts.executable, target.number))
        hard.push_back({fmt::format("disk:{} hosts this executable. Writing to it would destroy "
                                    "the program mid-write.",
                                    target.number),
                        std::nullopt});
    judge_source(source, target, volumes, hard);
    judge_identity(source, target, hosts, known_disks, hard);

    const std::uint64_t needed = source_size(source);
    if (needed == 0) {
        hard.push_back(unknown("the size of the source"));
    } else if (target.size_bytes == 0) {
        hard.push_back(unknown("the size of the target disk"));
    } else if (target.size_bytes < needed && copied_size(source, target.size_bytes) == needed) {
        verdict.clearable.push_back(
            {fmt::format("the target holds {} bytes but the source needs {}. Every partition is "
                         "written at the offset it had on the source, so how much of the source "
                         "is in use does not help: the last partition would end past the end of "
                         "this disk. Fitting it would mean shrinking a filesystem and rewriting "
                         "the partition table, which this does not do. Use a target at least as "
                         "large as the source.",
                         target.size_bytes, needed),
             std::nullopt});
    }
    const SourceSectors sectors = source_sectors(source);
    if (sectors.logical != target.logical_sector_bytes ||
        sectors.physical != target.physical_sector_bytes)
        verdict.clearable.push_back(
            {fmt::format("sector sizes differ: source {}/{}, target {}/{}. Partition alignment "
                         "and boot code may not survive the change.",
                         sectors.logical, sectors.physical, target.logical_sector_bytes,
                         target.physical_sector_bytes),
             "--allow-sector-change"});
    if (target.removable)
        verdict.clearable.push_back(
            {fmt::format("disk:{} is removable media.", target.number), "--allow-removable"});
    if (target.bus.kind == BusKind::FileBackedVirtual)
        verdict.clearable.push_back(
            {fmt::format("disk:{} is backed by a file on another disk rather than by hardware.",
                         target.number),
             "--allow-file-backed"});
    return verdict;
}

std::vector<Objection> uncleared(const std::vector<Objection>& clearable,
                                 const std::vector<std::string>& flags) {
    std::vector<Objection> left;
    for (const Objection& o : clearable) {
        const bool cleared =
            o.flag && std::find(flags.begin(), flags.end(), *o.flag) != flags.end();
        if (!cleared) left.push_back(o);
    }
    return left;
}

std::uint64_t copied_size(const CloneSource& source, std::uint64_t target_bytes) {
    const std::uint64_t size = source_size(source);
    const auto* image = std::get_if<ImageFileSource>(&source);
    if (!image || !image->data_end || target_bytes == 0 || target_bytes >= size) return size;
    return *image->data_end <= target_bytes ? target_bytes : size;
}

std::uint64_t source_size(const CloneSource& source) {
    return std::visit([](const auto& s) { return s.size_bytes; }, source);
}

SourceSectors source_sectors(const CloneSource& source) {
    return std::visit([](const auto& s) { return s.sectors; }, source);
}

}  // namespace kd
