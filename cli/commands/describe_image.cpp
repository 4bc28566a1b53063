/*
 * Reports what a disk image holds: its headers and, when partitions are asked for, its partition
 * table. After detection, VHD and VHDX files go one way: their headers are read and Windows
 * attaches them read-only, so that the table is read from the resulting disk. Other detected
 * formats are opened with the program's own reader and examined without attaching. Each step
 * prints its own result or error and returns the exit status that inspect_command passes on.
 */
#include "cli/commands/describe_image.h"

#include <fmt/format.h>

#include <string_view>

#include "cli/console/screen.h"
#include "cli/render/header_report.h"
#include "cli/render/identity_card.h"
#include "cli/render/image_report.h"
#include "cli/render/partition_report.h"
#include "cli/startup/exit_status.h"
#include "core/diag/size_text.h"
#include "core/image/image_detection.h"
#include "core/image/image_errors.h"
#include "core/parttable/read_partition_table.h"
#include "core/vdisk/image_headers.h"
#include "core/vdisk/virtual_disk.h"
#include "core/volume/volume_info.h"
#include "core/win/disk_identity.h"
#include "core/win/host_disks.h"
#include "core/wmi/bitlocker.h"

namespace kd {
namespace {

// Prints a report whose lines each end in a line break.
void say_report(std::string_view text) {
    // Takes off one line break because say ends the line itself; with both, a blank line would
    // follow each report.
    if (text.ends_with('\n')) text.remove_suffix(1);
    say(text);
}

// Returns the failed status so that a caller can report and leave in one statement.
int error(std::string_view message) {
    say(fmt::format("error: {}", message));
    return exit_status::failed;
}

// Attaches the image read-only and shows the disk it becomes; detached again on return.
int show_attached_disk(const std::string& path) {
    // This object holds the attachment, so it has to stay alive until the identity card is
    // printed; each return below lets it go.
    auto attached = attach_read_only(path);
    if (!attached) return error(attached.error().message);
    say("");
    say(fmt::format("Attached read-only, no drive letter, as {}", attached->device_path()));
    say("");
    // Listed after attaching, because only then can the volumes of the new disk be among them.
    const std::vector<VolumeInfo> volumes = list_volumes();
    const BitLockerTable bitlocker = read_bitlocker();
    auto disk = query_disk(attached->disk_number());
    if (!disk) {
        return error(fmt::format("attached as {} but could not be read: {}",
                                 attached->device_path(), disk.error().error.message()));
    }
    // A partition table that could not be read is not an uninitialised disk.
    if (disk->table_error) {
        return error(fmt::format("attached as {} but could not be read: {}",
                                 attached->device_path(), *disk->table_error));
    }
    say_report(identity_card(*disk, volumes, host_disks(volumes), bitlocker));
    return exit_status::success;
}

// An image shorter than the disk its own table describes: a file cut short, or one piece of a
// split image named on its own.
std::string part_of_a_disk(const std::string& path, std::uint64_t holds, std::uint64_t recorded) {
    // The recorded size is worded as "at least" since the table only shows how far the disk must
    // reach, not where it really ended.
    return fmt::format(
        "{} holds only part of a disk: its partition table records a disk of at least {} ({} "
        "bytes), but the image ends after {} ({} bytes). The file was cut short, or it is one "
        "piece of a split image - name the whole image instead.",
        path, size_text(recorded), grouped_count(recorded), size_text(holds), grouped_count(holds));
}

int inspect_virtual_disk(const InspectCommand& command, const DetectedImage& detected) {
    auto headers = read_headers(detected.file);
    if (!headers) return error(headers.error().message);
    say_report(header_report(command.image, *headers));
    // Headers are shown for an image with a parent too; the parent matters only once the partition
    // table is wanted.
    if (!command.partitions) {
        say("");
        say("Headers only. Pass --partitions to attach the image read-only and");
        say("read its partition table.");
        return exit_status::success;
    }
    // Checked before any attempt to attach, and ended with the refused status rather than failed:
    // the file was read without trouble, but its table would not be its own.
    if (headers->depends_on_parent()) {
        say("");
        say("refusing to attach: this image depends on a parent, so its partition");
        say("table describes the merged chain rather than this file alone.");
        return exit_status::refused;
    }
    return show_attached_disk(detected.file);
}

int inspect_own_image(const InspectCommand& command, const DetectedImage& detected) {
    auto image = open_detected_image(detected);
    if (!image) return error(image.error().message);
    // Fetched before the report is printed, so a failure here gives an error alone and not half a
    // report.
    auto allocated = (*image)->allocated_ranges();
    if (!allocated) return error(could_not_be_read(detected.file, allocated.error()).message);
    say_report(image_report(detected, (*image)->size(), (*image)->sector_size(), *allocated,
                            (*image)->compressed()));
    say("");
    if (!command.partitions) {
        say("Headers only. Pass --partitions to read the partition table.");
        return exit_status::success;
    }
    // image holds the reader through a unique_ptr inside an expected, hence the two dereferences.
    // It stays in scope until the function returns, so the reader outlives the examination.
    const TableReading reading = examine_partition_table(sector_source(**image));
    // A table read around an unreadable sector is not the disk's table: say why, show none.
    if (reading.read_error)
        return error(could_not_be_read(detected.file, *reading.read_error).message);
    say_report(partition_report(reading.table, reading.beyond_end));
    // The table itself was readable, so it is shown first and the shortfall reported after it. An
    // image of 1 MiB whose table records a disk of 2 MiB prints its partitions and still ends with
    // the failed status.
    if (reading.recorded_length)
        return error(part_of_a_disk(detected.file, (*image)->size(), *reading.recorded_length));
    return exit_status::success;
}

}  // namespace

int inspect_command(const InspectCommand& command) {
    say("");
    auto detected = detect_image_format(command.image);
    if (!detected) return error(detected.error().message);
    // Only these two formats are handed to Windows to attach; whatever else detection accepts goes
    // to the program's own reader.
    if (detected->format == ImageFormat::Vhd || detected->format == ImageFormat::Vhdx)
        return inspect_virtual_disk(command, *detected);
    return inspect_own_image(command, *detected);
}

}  // namespace kd
