// Help texts of the command line. A long help is paragraphs joined by one empty line; its short
// form is the first paragraph without its final full stop.
#pragma once

#include <string>
#include <string_view>

namespace kd::help {

inline constexpr std::string_view about = "Portable Windows disk cloning and imaging utility.";
inline constexpr std::string_view after_help =
    "Run with no arguments to open the interactive interface.";

inline constexpr std::string_view debug_log =
    "Write a step-by-step trace beside the exe, from the first moment.\n\n"
    "The option on the Options screen starts tracing when the run starts, which is too late for "
    "anything that goes wrong while choosing - and choosing is where the screen can stop "
    "answering, because that is where it asks the network questions. This starts before the "
    "interface is drawn.\n\n"
    "Never contains disk contents.";

inline constexpr std::string_view list =
    "Show every physical disk with its full identity card.\n\n"
    "Read-only. Disks are opened for metadata only, with no read or write access to their "
    "contents.";

inline constexpr std::string_view inspect =
    "Read a VHD or VHDX image and report what it is.\n\n"
    "By default this only reads the image's own headers through the Windows virtual disk "
    "provider - nothing is mounted and the system does not see a new disk. Pass --partitions to "
    "additionally attach it read-only, with no drive letter, and print its partition layout.";
inline constexpr std::string_view inspect_image =
    "Path to the .vhd or .vhdx image. A UNC path is accepted";
inline constexpr std::string_view inspect_partitions =
    "Attach the image read-only to read its partition table";

inline constexpr std::string_view browse =
    "List the disk images on another machine's file shares and pick one.\n\n"
    "Read-only. Uses the credentials Windows already holds for the host, and never asks for or "
    "stores a password.";
inline constexpr std::string_view browse_host =
    "Host name or address. `HOST`, `\\\\HOST` and `\\\\HOST\\` are all accepted";
inline constexpr std::string_view browse_share =
    "Restrict the scan to one share, by name. Repeatable";
inline constexpr std::string_view browse_depth =
    "How many directory levels below each share root to search";

inline constexpr std::string_view clone =
    "Clone a source onto a physical disk, overwriting it entirely.\n\n"
    "The target's volumes are locked and dismounted and the disk is taken offline for the "
    "duration, then restored. The written disk is read back and compared against the source "
    "before the command reports success.\n\n"
    "Use --dry-run first. It prints the whole plan and stops.";

inline constexpr std::string_view clone_from =
    "Source: `disk:N`, or the path to an image: .vhdx, .vhd, .vmdk, .vdi, .qcow2, a Parallels "
    ".hdd bundle or a raw .img/.raw file (UNC accepted)";
inline constexpr std::string_view clone_to =
    "Target: `disk:N` to overwrite a disk, or a path to write an image; its extension chooses "
    "the format: .vhdx, .vhd, .vmdk, .vdi, .qcow2, .hdd (a Parallels bundle), .img or .raw. A "
    "UNC path is accepted.\n\n"
    "An image is created at the source's size and grows only as far as the data written into "
    "it, so imaging a mostly-empty disk produces a mostly-small file. It is written under its "
    "name followed by .partial and takes its own name only once it is written and checked. An "
    "existing image is refused, never overwritten.";
inline constexpr std::string_view clone_format =
    "Which image format to write, when the extension does not settle it.\n\n"
    "Two pairs share an extension because that is how the world names them. `.vhd` may be "
    "dynamic or fixed, and only the **fixed** one is accepted by Azure. `.vmdk` may be "
    "monolithic sparse, which Workstation and Fusion open directly, or flat - a descriptor "
    "beside its data - which is what an ESXi datastore expects.\n\n"
    "Left out, the extension picks the common one: dynamic for `.vhd`, sparse for `.vmdk`. "
    "`.vmdk` has a third kind, **streamOptimized**: compressed, the disk of an OVA package and "
    "what ESXi and cloud import services take.";
inline constexpr std::string_view format_vhd_fixed = "Fixed-size VHD. The only format Azure accepts";
inline constexpr std::string_view format_vmdk_flat =
    "Flat VMDK: a descriptor beside its data, for an ESXi datastore";
inline constexpr std::string_view format_vmdk_stream =
    "streamOptimized VMDK: compressed, for OVA packages and import into ESXi or a cloud";
inline constexpr std::string_view clone_compress =
    "Write a .qcow2 image with compressed clusters, as `qemu-img convert -c` does\n\n"
    "The clusters are compressed on every core while the copy runs; a cluster that does not "
    "shrink is stored as it is. The image is smaller and a machine still runs from it: what it "
    "writes later is stored uncompressed. For a compressed VMDK, use --format vmdk-stream.";
inline constexpr std::string_view clone_dry_run =
    "Show the plan and stop, without asking for confirmation";
inline constexpr std::string_view clone_yes =
    "Skip the typed confirmation. Only honoured together with a --target-serial that matches "
    "the target exactly";
inline constexpr std::string_view clone_target_serial =
    "The target's serial, which must match for --yes to apply (letter case and surrounding "
    "spaces are ignored)";
inline constexpr std::string_view clone_allow_sector_change =
    "Proceed despite a sector-size difference between source and target";
inline constexpr std::string_view clone_allow_removable =
    "Proceed despite the target being removable media";
inline constexpr std::string_view clone_allow_file_backed =
    "Proceed despite the target being backed by a file";
inline constexpr std::string_view clone_no_verify =
    "Skip reading the clone back to compare it with the source.\n\n"
    "Verification is on by default and roughly doubles the time. It is also the only step that "
    "turns \"the copy finished\" into \"the copy is correct\", so turning it off is a deliberate "
    "act rather than a convenience - use it when the target will be checked another way.";
inline constexpr std::string_view clone_read_back =
    "Read every chunk back immediately after writing it, and stop at the first one that does "
    "not match.\n\n"
    "Roughly doubles the time a clone takes. Its purpose is to place a lost write in time: if a "
    "chunk is already wrong a millisecond after it was written, the write never landed; if every "
    "chunk passes here and the verify later fails, something changed the target afterwards. "
    "Those two have nothing in common but the symptom.";
inline constexpr std::string_view clone_delta =
    "Delta Sync: after the copy, take a fresh snapshot and copy again - but only the clusters "
    "whose contents changed - up to this many times, stopping early when a pass moves under 64 "
    "MiB.\n\n"
    "Each pass brings the clone closer to the running source: the first copy is minutes behind "
    "by the time it finishes, the last pass is seconds behind. Zero, the default, is a single "
    "copy as before. Applies to a physical source with NTFS volumes; an image source does not "
    "change under the copy and has nothing to sync.";
inline constexpr std::string_view clone_resume =
    "Continue an interrupted clone: LOG is its clone log, or the .resume ledger it left beside "
    "it (a run that was killed leaves only the ledger).\n\n"
    "The source, the target and the copy options are those of the interrupted run, so --from, "
    "--to and the options that shape the copy are not given again. The review, the safety "
    "rules and the confirmation are repeated (--yes --target-serial SERIAL from a script). "
    "What the run had written is read again from the source and compared with what it "
    "recorded: only what changed is written again, and the rest of the copy follows, then the "
    "live-region pass, the layout check and verification as in any run. A source or target "
    "that is not the one recorded is refused.";
inline constexpr std::string_view clone_delta_hold =
    "Cut-over hold: after Delta Sync converges, re-synchronise the target every 30 seconds until "
    "Enter is pressed, then run a final pass from a snapshot taken at that moment. Verification "
    "follows the final pass.\n\n"
    "The final pass is crash-consistent: it captures the source as of its snapshot. Quiesce "
    "applications on the source before pressing Enter. Implies --delta 5 when --delta is not "
    "given.";
inline constexpr std::string_view clone_online_after =
    "Bring the target back online when the clone finishes.\n\n"
    "Off by default, and deliberately. A clone carries its source's disk and partition GUIDs, "
    "and Windows will not have two disks claiming the same identity: bringing the clone online "
    "beside its source makes Windows rewrite the clone's GPT, while the clone's own boot "
    "configuration still names the original GUIDs. The clone then fails to boot with 0xc000000e "
    "at winload.efi, having verified perfectly.\n\n"
    "Use this only when the target is a data disk you mean to use on this machine rather than a "
    "clone you mean to boot.";
inline constexpr std::string_view clone_exclude =
    "What to leave out: any of system, shadow, cache - or none.\n\n"
    "`system` drops pagefile.sys, swapfile.sys and hiberfil.sys, all of which Windows recreates. "
    "`shadow` drops System Volume Information, which holds restore points and shadow-copy "
    "storage. `cache` drops recycle bins, temporary folders and update caches, and is off by "
    "default because what counts as rubbish is the operator's call.\n\n"
    "Excluded clusters are written as zeros rather than skipped, so the clone cannot inherit "
    "whatever the target disk held there before. `--exclude none` gives a bit-exact copy.";

// The first paragraph of a help text without its final full stop.
std::string short_help(std::string_view long_help);

}  // namespace kd::help
