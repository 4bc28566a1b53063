/*
 * Computes how a whole source disk is to be read, as a row of regions. build_plan has
 * add_volume_regions collect the regions of each volume, sorts them by offset and walks them with
 * a cursor, filling the space between them with live regions. check_plan then goes over the result
 * independently, so the caller gets either a plan that passed it or a PlanError.
 */
#include "core/region/build_plan.h"

#include <algorithm>

#include <fmt/format.h>

namespace kd {
namespace {

// Lets volume paths match when their letters differ in case. Only A to Z are folded, and texts of
// different length are unequal.
bool same_ascii_text(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

std::string volume_label(const VolumeInfo& volume, const std::vector<VolumeExtent>& extents,
                         const PartitionTable& table) {
    // A mount point is the first choice, then the kind of a partition that starts exactly where
    // one of the extents does, and last the volume path.
    if (!volume.mount_points.empty()) return volume.mount_points.front();
    for (const VolumeExtent& e : extents) {
        for (const PartitionEntry& p : table.partitions) {
            if (p.offset_bytes == e.offset) return p.kind;
        }
    }
    return volume.volume_path;
}

const PlanSnapshot* usable_snapshot(const VolumeInfo& volume, std::size_t extents_on_disk,
                                    std::span<const PlanSnapshot> snapshots) {
    if (extents_on_disk != 1) return nullptr;  // a spanned volume is always read live
    for (const PlanSnapshot& s : snapshots) {
        // The first entry with this name decides. If its snapshot was not created, the volume is
        // read live.
        if (same_ascii_text(s.volume_name, volume.volume_path)) return s.created ? &s : nullptr;
    }
    return nullptr;
}

void add_volume_regions(const VolumeInfo& volume, const DiskIdentity& disk,
                        std::span<const PlanSnapshot> snapshots, std::vector<Region>& out) {
    std::vector<VolumeExtent> extents;
    for (const VolumeExtent& e : volume.extents) {
        if (e.disk_number == disk.number) extents.push_back(e);
    }
    if (extents.empty()) return;
    const std::string label = volume_label(volume, extents, disk.table);
    const PlanSnapshot* snapshot = usable_snapshot(volume, extents.size(), snapshots);
    for (const VolumeExtent& e : extents) {
        if (!snapshot) {
            out.push_back(live_region(
                e.offset, e.length,
                volume.filesystem ? fmt::format("{} ({}, read live)", label, *volume.filesystem)
                                  : fmt::format("{} (read live)", label)));
            continue;
        }
        // The snapshot may hold fewer bytes than the extent. With an extent of 800 MiB and a
        // snapshot of 799 MiB, the last 1 MiB becomes a live region of its own; a longer snapshot
        // is cut to the extent.
        const std::uint64_t from_snapshot = std::min(e.length, snapshot->length);
        if (from_snapshot > 0) {
            Region r = live_region(e.offset, from_snapshot, fmt::format("{} (snapshot)", label));
            r.snapshot = RegionSnapshot{snapshot->device_path, 0};
            out.push_back(std::move(r));
        }
        if (from_snapshot < e.length) {
            out.push_back(live_region(e.offset + from_snapshot, e.length - from_snapshot,
                                      fmt::format("{} (end of volume, read live)", label)));
        }
    }
}

// Looks only at the first byte of the gap, so a gap that runs past the end of a partition is still
// named after the one it starts in.
std::string gap_description(std::uint64_t start, const PartitionTable& table) {
    if (start == 0) return "partition table";
    for (const PartitionEntry& p : table.partitions) {
        // Subtracting after the first test cannot wrap below zero, and it avoids the overflow that
        // adding offset and length could cause. A partition of 16 MiB at 101 MiB matches from 101
        // MiB up to, but not including, 117 MiB.
        if (p.offset_bytes <= start && start - p.offset_bytes < p.length_bytes)
            return fmt::format("{} (no filesystem)", p.kind);
    }
    return "reserved space";
}

}  // namespace

PlanError no_size_error() {
    return {PlanError::Kind::NoSize, "the source disk did not report its size"};
}

PlanError overlap_error(std::uint64_t byte) {
    return {PlanError::Kind::Overlap,
            fmt::format("the copy plan writes byte {} twice. Refusing to run: overlapping regions "
                        "mean one of them is wrong.",
                        byte)};
}

PlanError gap_error(std::uint64_t byte, std::uint64_t length) {
    return {PlanError::Kind::Gap,
            fmt::format("the copy plan leaves a gap at byte {} of {}. Refusing to run: a gap "
                        "would leave part of the old contents on the target.",
                        byte, length)};
}

std::expected<CopyPlan, PlanError> build_plan(const DiskIdentity& disk,
                                              const std::vector<VolumeInfo>& volumes,
                                              std::span<const PlanSnapshot> snapshots) {
    // Without this test, a disk of size 0 with no volumes would give an empty plan, which
    // check_plan accepts.
    if (disk.size_bytes == 0) return std::unexpected(no_size_error());
    std::vector<Region> volume_regions;
    for (const VolumeInfo& v : volumes)
        add_volume_regions(v, disk, snapshots, volume_regions);
    // Volumes and their extents come in any order, while the walk below relies on rising offsets.
    std::ranges::stable_sort(volume_regions, {}, &Region::offset);

    CopyPlan plan;
    plan.source_size = disk.size_bytes;
    std::uint64_t cursor = 0;
    for (Region& r : volume_regions) {
        // cursor is the end of the previous region, so a smaller offset means bytes that are
        // already covered. The error names the first byte of the later region.
        if (r.offset < cursor) return std::unexpected(overlap_error(r.offset));
        if (r.offset > cursor) {
            plan.regions.push_back(
                live_region(cursor, r.offset - cursor, gap_description(cursor, disk.table)));
        }
        cursor = r.end();
        plan.regions.push_back(std::move(r));
    }
    if (cursor < disk.size_bytes) {
        plan.regions.push_back(
            live_region(cursor, disk.size_bytes - cursor, gap_description(cursor, disk.table)));
    }
    // The walk does not compare the last region with the disk size. A volume that reaches past the
    // end of the disk is refused here, reported as a gap.
    if (auto checked = check_plan(plan); !checked) return std::unexpected(checked.error());
    return plan;
}

std::expected<void, PlanError> check_plan(const CopyPlan& plan) {
    std::uint64_t cursor = 0;
    for (const Region& r : plan.regions) {
        if (r.offset < cursor) return std::unexpected(overlap_error(r.offset));
        if (r.offset > cursor) return std::unexpected(gap_error(cursor, plan.source_size));
        cursor = r.end();
    }
    // Catches regions that stop short of the size or run past it, and an empty plan for a disk
    // that has a size.
    if (cursor != plan.source_size) return std::unexpected(gap_error(cursor, plan.source_size));
    return {};
}

// The pointers lead into volumes, so they are valid only while that vector lives and is not
// changed. The order of the input is kept.
std::vector<const VolumeInfo*> snapshot_candidates(std::uint32_t disk_number,
                                                   const std::vector<VolumeInfo>& volumes) {
    std::vector<const VolumeInfo*> out;
    for (const VolumeInfo& v : volumes) {
        const bool on_disk = std::ranges::any_of(
            v.extents, [&](const VolumeExtent& e) { return e.disk_number == disk_number; });
        if (on_disk && v.filesystem == "NTFS") out.push_back(&v);
    }
    return out;
}

std::string no_snapshot_volumes_line(std::uint32_t disk_number) {
    return fmt::format("No NTFS volumes on disk:{}; the whole disk is read directly.", disk_number);
}

}  // namespace kd
