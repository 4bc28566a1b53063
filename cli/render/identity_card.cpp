/*
 * Renders one disk as a block of text: a heading with the reasons it is protected, its properties,
 * notes on unusual states, then its partitions. Each volume is printed under the partition where
 * one of its extents starts, and volumes with an extent that matches no partition start are
 * gathered at the end. Everything comes from the arguments, so the card shows the disk as it was
 * when they were read.
 */
#include "cli/render/identity_card.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "cli/render/report_lines.h"
#include "core/diag/size_text.h"
#include "core/parttable/guid_text.h"
#include "core/text/shown_text.h"
#include "platform/disk_ioctl.h"

namespace kd {
namespace {

// The logical size decides first: 4096 is 4Kn whatever the physical size, 512 over 4096 is 512e,
// and 512 over 512 needs no remark. Any other logical size, such as 520, is called unusual. The
// remark brings its own leading spaces because the caller appends it directly.
std::string sector_remark(std::uint32_t logical, std::uint32_t physical) {
    if (logical == 4096) return "   (4Kn)";
    if (logical == 512) return physical == 512 ? "" : "   (512e)";
    return "   (unusual sector geometry)";
}

std::string volume_lines(const VolumeInfo& volume, const BitLockerTable& bitlocker) {
    // Collected first and joined with two spaces at the end, so a volume without a label or
    // without space figures leaves no gap in the line.
    std::vector<std::string> parts;
    parts.push_back(volume.mount_points.empty()
                        ? "(no mount point)"
                        : shown_text(fmt::format("{}", fmt::join(volume.mount_points, " "))));
    if (volume.label) parts.push_back(fmt::format("\"{}\"", shown_text(*volume.label)));
    parts.push_back(volume.filesystem.value_or("(filesystem not readable)"));
    if (volume.space)
        parts.push_back(fmt::format("{} free of {}", size_text(volume.space->free),
                                    size_text(volume.space->total)));
    // A string in `content` takes the place of the per-volume states, so no lookup is possible and
    // the status is "unknown", which does not claim that the volume is unencrypted.
    const std::string status = std::holds_alternative<std::string>(bitlocker.content)
                                   ? "unknown"
                                   : bitlocker_text(bitlocker, volume.volume_path);
    return fmt::format("        volume     {}\n        bitlocker  {}\n", fmt::join(parts, "  "),
                       status);
}

// One matching extent is enough, so a volume that spans two partitions of the disk is listed under
// both. The disk number has to match too, because the same offset can occur on many disks.
bool starts_at(const VolumeInfo& volume, std::uint32_t disk, std::uint64_t offset) {
    return std::any_of(volume.extents.begin(), volume.extents.end(), [&](const VolumeExtent& e) {
        return e.disk_number == disk && e.offset == offset;
    });
}

// Compares offsets alone; the caller must already know that the extent lies on the disk this table
// describes.
bool starts_at_partition(const VolumeExtent& extent, const PartitionTable& table) {
    return std::any_of(table.partitions.begin(), table.partitions.end(),
                       [&](const PartitionEntry& p) { return p.offset_bytes == extent.offset; });
}

// Extents on other disks are skipped before the table is consulted. With no partitions in the
// table, every extent on this disk counts as unaligned, so its volumes still appear on the card. A
// volume with one aligned and one unaligned extent is printed in both places.
bool has_unaligned_extent(const VolumeInfo& volume, const DiskIdentity& disk) {
    return std::any_of(volume.extents.begin(), volume.extents.end(), [&](const VolumeExtent& e) {
        return e.disk_number == disk.number && !starts_at_partition(e, disk.table);
    });
}

std::string partition_lines(const PartitionEntry& p) {
    std::string out = fmt::format("    {:<3} {:<22} offset {:>10}   size {:>10}\n", p.number,
                                  p.kind, size_text(p.offset_bytes), size_text(p.length_bytes));
    if (p.name) out += fmt::format("        name    \"{}\"\n", shown_text(*p.name));
    // Needs both a GPT entry and a stored GUID, so an MBR entry never gets this line.
    if (p.entry_style == PartitionStyle::Gpt && p.guid)
        out += fmt::format("        guid    {}\n", guid_text(*p.guid));
    return out;
}

}  // namespace

std::string identity_card(const DiskIdentity& disk, const std::vector<VolumeInfo>& volumes,
                          const HostDisks& hosts, const BitLockerTable& bitlocker) {
    std::string out = report_rule();
    out += fmt::format("disk:{}", disk.number);
    const auto reasons = protected_reasons(hosts, disk.number);
    if (!reasons.empty()) out += fmt::format("    ** {} **", fmt::join(reasons, ", "));
    out += '\n';
    out += report_rule();
    // The device reports these itself: shown, never obeyed.
    out += fmt::format("  Model       {}\n", shown_text(disk.model.value_or("(not reported)")));
    out += fmt::format("  Serial      {}\n", shown_text(disk.serial.value_or("(not reported)")));
    out += fmt::format("  Bus         {}{}\n", bus_name(disk.bus),
                       disk.removable ? "   (removable media)" : "");
    out += fmt::format("  Size        {} / {} ({} bytes)\n", size_text(disk.size_bytes),
                       decimal_size_text(disk.size_bytes), disk.size_bytes);
    out += fmt::format("  Sectors     {} logical / {} physical{}\n", disk.logical_sector_bytes,
                       disk.physical_sector_bytes,
                       sector_remark(disk.logical_sector_bytes, disk.physical_sector_bytes));
    // A layout that could not be read says nothing of the disk: not that it is uninitialised.
    out += fmt::format("  Table       {}\n", disk.table_error ? "unreadable - " + *disk.table_error
                                                              : describe(disk.table));
    if (disk.bus.kind == BusKind::FileBackedVirtual)
        out += "  Note        this disk is backed by a file on another disk\n";
    // An interrupted restore can leave a disk offline: its volumes are then not mounted, and
    // what it holds may be only part of a copy.
    if (disk.attributes && (*disk.attributes & sys::DISK_ATTRIBUTE_OFFLINE))
        out += "  Note        offline: Windows mounts none of its volumes until it is brought "
               "online\n";
    // Tested separately from the offline flag, so a disk can get both notes. When the attributes
    // are absent, neither is printed.
    if (disk.attributes && (*disk.attributes & sys::DISK_ATTRIBUTE_READ_ONLY))
        out += "  Note        read-only: Windows refuses every write to it\n";
    // An error bypasses the style and the count, since an empty partition list would otherwise be
    // reported as "none".
    if (disk.table_error) {
        out += "  Partitions  unknown\n";
    } else {
        if (disk.table.style == PartitionStyle::Raw)
            out += "  Note        no partition table - the disk is uninitialised\n";
        if (disk.table.partitions.empty())
            out += "  Partitions  none\n";
        else
            out += fmt::format("  Partitions ({})\n", disk.table.partitions.size());
    }
    // Partitions keep the order of the table, and the volumes under each keep the order in which
    // they were passed in.
    for (const PartitionEntry& p : disk.table.partitions) {
        out += partition_lines(p);
        for (const VolumeInfo& v : volumes)
            if (starts_at(v, disk.number, p.offset_bytes)) out += volume_lines(v, bitlocker);
    }
    // Built before the heading is written, so the heading appears only when there is a volume to
    // put under it.
    std::string unaligned;
    for (const VolumeInfo& v : volumes)
        if (has_unaligned_extent(v, disk)) unaligned += volume_lines(v, bitlocker);
    if (!unaligned.empty()) {
        out += "  Volumes not aligned to a partition start\n";
        out += unaligned;
    }
    return out;
}

}  // namespace kd
