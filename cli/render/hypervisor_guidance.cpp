/*
 * Writes the advice a user needs before a cloned disk image will boot on the hypervisor its format
 * serves. boot_facts() reduces the source disk's partitions, volumes and BitLocker states to three
 * yes-or-no facts; guidance_items() combines these with the target format into titled items, the
 * mandatory ones first; guidance_lines() lays the items out as text and, for formats bound for
 * Proxmox, adds shell commands to copy. The commands are only text, and nothing here runs them.
 * The wording per hypervisor comes from one table, which needs a row for each format passed in.
 */
#include "cli/render/hypervisor_guidance.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <variant>

#include "cli/console/text.h"
#include "core/win/descriptor_text.h"

namespace kd {
namespace {

// How the firmware and the TPM are named on the hypervisor a format serves.
struct HypervisorRow {
    ImageFormat format;
    std::string_view hypervisor;
    // This and bios_setting are quoted to the user as the name of the setting to choose, so they
    // follow the hypervisor's own wording.
    std::string_view uefi_setting;
    std::string_view bios_setting;
    // Starts a sentence in the BitLocker item that continues ", so the first boot will ask for the
    // recovery key", so it begins with a capital and has no full stop.
    std::string_view tpm_clause;
};

constexpr std::string_view hyper_v_tpm = "Hyper-V can add a virtual TPM, but it is a new one";
constexpr std::string_view vmware_tpm = "VMware can add a virtual TPM, but it is a new one";
constexpr std::string_view proxmox_tpm = "Proxmox can add a vTPM, but it is a new one";
constexpr std::string_view other_tpm = "The new machine has a different TPM, or none";

// Looked up by format, so the order of the rows does not matter. Formats that serve the same kind
// of machine repeat the settings but can differ in the name shown, as Hyper-V and Azure do.
constexpr HypervisorRow rows[] = {
    {ImageFormat::Vhd, "Hyper-V", "Generation 2", "Generation 1", hyper_v_tpm},
    {ImageFormat::VhdFixed, "Azure", "Generation 2", "Generation 1", hyper_v_tpm},
    {ImageFormat::Vhdx, "Hyper-V", "Generation 2", "Generation 1", hyper_v_tpm},
    {ImageFormat::Vmdk, "VMware Workstation or Fusion", "Firmware: UEFI", "Firmware: BIOS",
     vmware_tpm},
    {ImageFormat::VmdkFlat, "VMware ESXi", "Firmware: UEFI", "Firmware: BIOS", vmware_tpm},
    {ImageFormat::Qcow2, "Proxmox, QEMU/KVM or UTM", "BIOS: OVMF (UEFI)", "BIOS: SeaBIOS",
     proxmox_tpm},
    {ImageFormat::Vdi, "VirtualBox", "Enable EFI (special OSes only)", "EFI off", other_tpm},
    {ImageFormat::Parallels, "Parallels Desktop", "EFI boot", "BIOS boot", other_tpm},
    {ImageFormat::Raw, "QEMU/KVM, UTM, or anything that takes a raw disk", "BIOS: OVMF (UEFI)",
     "BIOS: SeaBIOS", proxmox_tpm},
};

// The result of the search is dereferenced unchecked: a format without a row would read past the
// end of the table. A new ImageFormat therefore needs a row here before it can reach
// guidance_items().
const HypervisorRow& row(ImageFormat format) {
    return *std::ranges::find(rows, format, &HypervisorRow::format);
}

// Compares without regard to ASCII case by lowering only `kind`; the constant must stay in lower
// case. The whole text has to match, so "EFI System" passes and "EFI System Partition" does not.
bool is_efi_system(std::string_view kind) {
    constexpr std::string_view efi = "efi system";
    return std::ranges::equal(kind, efi, [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
}

// Decides both the SATA advice and whether the command block is printed, so the two appear
// together.
bool proxmox_bound(ImageFormat format) {
    return format == ImageFormat::Qcow2 || format == ImageFormat::Raw;
}

// Placeholders for the user to replace. The closing line of guidance_lines() spells out both
// values as literal text, so a change here must be made there too.
constexpr std::uint32_t proxmox_vm = 100;
constexpr std::string_view proxmox_storage = "local";

// Appends the advice that belongs to one format only. The firmware and disk controller items,
// which several formats share, are added by the caller before this.
void add_format_items(ImageFormat format, const BootFacts& facts,
                      std::vector<GuidanceItem>& items) {
    switch (format) {
        case ImageFormat::Vhd:
        case ImageFormat::Vhdx:
            // Only a Generation 2 machine has Secure Boot; a BIOS disk goes to Generation 1.
            if (facts.uefi)
                items.push_back({"Secure Boot is on by default",
                                 "A Generation 2 machine enables it with the Microsoft template. "
                                 "An intact Windows disk normally boots with it enabled. If it "
                                 "stops at a firmware screen, disable Secure Boot and retry.",
                                 false});
            // Independent of the firmware: a disk with 4096-byte sectors gets this note on either
            // machine generation.
            if (facts.four_kn)
                items.push_back({"This is a 4Kn disk",
                                 "The image keeps the source's 4096-byte sectors. Hyper-V "
                                 "supports this; a machine configured for 512-byte sectors will "
                                 "not accept it, and neither will some older tools.",
                                 false});
            break;
        // Only the first of these items is mandatory, because it concerns changes that have to be
        // made in the source before the clone exists. The others stay notes and move below every
        // mandatory item in the final sort.
        case ImageFormat::VhdFixed:
            items.push_back(
                {"Prepare the source Windows before cloning",
                 "This file is the format Azure requires: fixed, padded to a whole MiB. Format "
                 "is only half of it. Azure provides no console: if Remote Desktop is disabled, "
                 "its firewall rule is missing, or the adapter has a static address rather than "
                 "DHCP, the machine boots and is unreachable - indistinguishable from a failed "
                 "upload. Enable all three in the source Windows before cloning; they cannot be "
                 "corrected afterwards.",
                 true});
            items.push_back({"The Azure agent affects management, not access",
                             "Without WaAppAgent the machine boots and accepts RDP. What stops "
                             "working is Azure's own tooling: password reset, extensions, and "
                             "the health reported in the portal. Install it in the source "
                             "Windows if those are needed.",
                             false});
            items.push_back(
                {"Do not sysprep for a lift-and-shift",
                 "Sysprep generalises a Windows into a template and destroys this machine's "
                 "identity. Uploading as a *specialised* disk preserves name, domain "
                 "membership, SIDs and profiles, which is what a lift-and-shift requires. "
                 "Generalise only when building an image to deploy multiple machines from.",
                 false});
            items.push_back({"Upload it as a page blob",
                             "Azure accepts fixed VHD only, which this is, and it must be "
                             "uploaded as a page blob rather than a block blob. AzCopy with "
                             "--blob-type=PageBlob, or Add-AzVhd.",
                             false});
            break;
        case ImageFormat::VmdkFlat:
            items.push_back({"Copy both files to the datastore",
                             "An ESXi disk is two files: the text descriptor and the -flat "
                             "extent beside it. Copying only the descriptor produces a machine "
                             "with a disk it cannot read.",
                             false});
            break;
        case ImageFormat::Vdi:
            items.push_back({"VirtualBox hides the EFI setting",
                             "It is in Settings, System, Motherboard, and it is off by default "
                             "even when the guest OS type is a 64-bit Windows.",
                             false});
            break;
        case ImageFormat::Parallels:
            // Mandatory although there is nothing to set: on such a Mac the image cannot start at
            // all, so the user must know before trying.
            items.push_back({"An Apple-silicon Mac cannot boot this",
                             "Parallels on an M-series Mac virtualises ARM64 only; this is an "
                             "x64 Windows disk. No setting changes this. The image converts "
                             "correctly and will not start. On an Intel Mac it boots normally.",
                             true});
            break;
        // These have no advice of their own here. Listing them instead of using a default lets a
        // compiler with switch warnings point out a newly added format.
        case ImageFormat::Vmdk:
        case ImageFormat::Qcow2:
        case ImageFormat::Raw:
            break;
    }
}

// What a compressed image is for, and what it is not.
void add_compressed_items(ImageFormat format, std::vector<GuidanceItem>& items) {
    // Only these two formats have something to say about compression; for others the flag adds
    // nothing. The VMDK item is mandatory because it changes how the disk is brought in, while the
    // QCOW2 one only explains later growth.
    if (format == ImageFormat::Vmdk) {
        items.push_back({"Import this disk; do not run it in place",
                         "A streamOptimized VMDK is the disk of an OVA package and what ESXi, "
                         "vCenter and cloud import services take: they expand it as they import "
                         "it. Workstation and Fusion open it through an import too. For a disk "
                         "that runs where it lies, write a .vmdk without --format vmdk-stream.",
                         true});
    } else if (format == ImageFormat::Qcow2) {
        items.push_back({"The compression covers what was copied, not what comes after",
                         "QEMU reads the compressed clusters as they are; whatever the machine "
                         "writes is stored uncompressed, so the file grows as it runs. Converting "
                         "it with qemu-img without -c expands it when speed matters more than "
                         "space.",
                         false});
    }
}

}  // namespace

// Every fact starts from its default and is set only on evidence in the arguments. `source_disk`
// selects which volumes count; the partition table is taken to be that disk's own.
BootFacts boot_facts(std::uint32_t source_disk, const PartitionTable& table,
                     std::uint32_t logical_sector_bytes, const std::vector<VolumeInfo>& volumes,
                     const BitLockerTable& bitlocker) {
    BootFacts facts;
    // An MBR disk boots under BIOS whatever its partition types say.
    facts.uefi = table.style == PartitionStyle::Gpt &&
                 std::ranges::any_of(table.partitions,
                                     [](const PartitionEntry& p) { return is_efi_system(p.kind); });
    // Tests the logical size, the one the guest addresses. A disk with 512-byte logical and
    // 4096-byte physical sectors does not count as 4Kn.
    facts.four_kn = logical_sector_bytes == 4096;
    // The content is a variant. When it holds something other than the map of states, there is
    // nothing to look up and facts.bitlocker is left as it was.
    if (const auto* states =
            std::get_if<std::map<std::string, BitLockerState>>(&bitlocker.content)) {
        for (const VolumeInfo& volume : volumes) {
            // One extent on the source disk is enough, so a volume that spans disks 0 and 1 counts
            // for a clone of either.
            const bool on_source = std::ranges::any_of(volume.extents, [&](const VolumeExtent& e) {
                return e.disk_number == source_disk;
            });
            if (!on_source) continue;
            // States are keyed by volume path, and the match is exact. A volume without an entry
            // does not set the fact.
            auto state = states->find(volume.volume_path);
            // Any conversion state but fully decrypted (0) counts: encrypted, in progress,
            // paused, or one not known here.
            if (state != states->end() && state->second.conversion != 0) facts.bitlocker = true;
        }
    }
    return facts;
}

// Collects the items in a fixed order: firmware, disk controller, format, compression, BitLocker.
// The last step then moves the mandatory ones to the front.
std::vector<GuidanceItem> guidance_items(const BootFacts& facts, ImageFormat format,
                                         bool compressed) {
    const HypervisorRow& r = row(format);
    std::vector<GuidanceItem> items;
    // Exactly one firmware item is added in either case, so the list is never empty.
    if (facts.uefi) {
        items.push_back(
            {"Set the firmware to UEFI",
             fmt::format("The source is GPT with an EFI system partition and boots under UEFI "
                         "only. On {}, that is \"{}\". Under BIOS firmware it reports no bootable "
                         "device: a firmware mismatch, not a defective image. A Hyper-V "
                         "Generation cannot be changed after the machine is created, so it must "
                         "be correct at creation.",
                         r.hypervisor, r.uefi_setting),
             true});
    } else {
        items.push_back(
            {"Set the firmware to BIOS",
             fmt::format("The source has no EFI system partition, so it boots under BIOS "
                         "firmware only. On {}, that is \"{}\". Under UEFI it will report no "
                         "bootable device.",
                         r.hypervisor, r.bios_setting),
             true});
    }
    // Windows stops with 0x7B when it has no driver for its boot controller. Both branches avoid
    // this by starting on a controller Windows already supports and switching once the guest
    // drivers are installed.
    if (format == ImageFormat::Vmdk || format == ImageFormat::VmdkFlat) {
        items.push_back({"Do not use the paravirtual controller yet",
                         "VMware Paravirtual SCSI requires a driver supplied with VMware Tools, "
                         "which this disk does not yet have: it stops at "
                         "INACCESSIBLE_BOOT_DEVICE, 0x7B. Use SATA or NVMe for the first boot, "
                         "install VMware Tools, then switch.",
                         true});
    } else if (proxmox_bound(format)) {
        items.push_back({"Attach the disk as SATA for the first boot",
                         "Proxmox defaults to VirtIO SCSI. A Windows installed on physical "
                         "hardware has no VirtIO driver loaded and stops at "
                         "INACCESSIBLE_BOOT_DEVICE, 0x7B. Attach as SATA, boot, install the "
                         "VirtIO guest drivers from the virtio-win ISO, shut down, then switch "
                         "to VirtIO SCSI.",
                         true});
    }
    add_format_items(format, facts, items);
    if (compressed) add_compressed_items(format, items);
    // Added last, but mandatory, so it still ends up above every note.
    if (facts.bitlocker) {
        items.push_back(
            {"Have the BitLocker recovery key available",
             fmt::format("A volume on the source is BitLocker-protected and its key is sealed to "
                         "that machine's TPM. {}, so the first boot will ask for the recovery "
                         "key. Retrieve it before starting: without it the clone cannot be "
                         "unlocked.",
                         r.tpm_clause),
             true});
    }
    // Must be stable, so that each group keeps the order in which it was built. A UEFI, 4Kn,
    // BitLocker disk going to VHDX collects firmware, Secure Boot, 4Kn, BitLocker, and comes out
    // as firmware, BitLocker, Secure Boot, 4Kn.
    std::ranges::stable_partition(items, &GuidanceItem::must);
    return items;
}

// The commands depend on each other and are meant to be run in this order: create the machine,
// give it an EFI disk if needed, import the image, then attach it and boot from it.
std::vector<std::string> proxmox_commands(const BootFacts& facts, std::string_view image_name) {
    std::vector<std::string> commands;
    // One element holding three lines of text, joined for the shell by trailing backslashes. The
    // machine type and the firmware are both picked from the same fact: q35 with OVMF for UEFI, pc
    // with SeaBIOS otherwise.
    commands.push_back(
        fmt::format("qm create {} --name restored --memory 8192 --cores 4 --cpu host \\\n"
                    "  --ostype win11 --machine {} --bios {} --scsihw virtio-scsi-single \\\n"
                    "  --net0 virtio,bridge=vmbr0",
                    proxmox_vm, facts.uefi ? "q35" : "pc", facts.uefi ? "ovmf" : "seabios"));
    // OVMF keeps its boot settings on this small disk. Setting pre-enrolled-keys to 0 creates it
    // without the Secure Boot keys.
    if (facts.uefi)
        commands.push_back(fmt::format("qm set {} --efidisk0 {}:1,efitype=4m,pre-enrolled-keys=0",
                                       proxmox_vm, proxmox_storage));
    // The import copies the image into the storage but does not connect it to the machine; the
    // command after it does that. It attaches the disk as SATA, in line with the advice in
    // guidance_items().
    commands.push_back(fmt::format("qm disk import {} {} {}    # 'qm importdisk' on PVE 7",
                                   proxmox_vm, image_name, proxmox_storage));
    // The imported disk is -disk-1 whether or not an EFI disk was made.
    commands.push_back(fmt::format("qm set {} --sata0 {}:vm-{}-disk-1 --boot order=sata0",
                                   proxmox_vm, proxmox_storage, proxmox_vm));
    return commands;
}

std::string image_file_name(std::string_view target_path) {
    // Accepts both kinds of slash, whichever comes last: "D:\out/pc.qcow2" gives "pc.qcow2". A
    // path that ends in a separator gives an empty name.
    const std::size_t separator = target_path.find_last_of("\\/");
    const std::string_view name =
        separator == std::string_view::npos ? target_path : target_path.substr(separator + 1);
    // The name goes into text shown to the user, so its bytes pass through the UTF-8 check first.
    // The span only views them, and the returned string is a copy of its own.
    return valid_utf8(std::as_bytes(std::span(name.data(), name.size())));
}

// Returns lines without line ends. Blank ones are empty strings, and the first line is blank to
// set the block apart from earlier output.
std::vector<std::string> guidance_lines(const BootFacts& facts, ImageFormat format,
                                        std::string_view target_path, bool compressed) {
    std::vector<std::string> lines;
    lines.emplace_back();
    // The namespace is spelled out because the parameter `facts` hides the function of the same
    // name.
    lines.push_back(
        fmt::format("Before this image will boot on {}:", kd::facts(format).hypervisors));
    for (const GuidanceItem& item : guidance_items(facts, format, compressed)) {
        lines.emplace_back();
        // Both tags have four letters, so the titles line up whichever is used.
        lines.push_back(fmt::format("  [{}] {}", item.must ? "MUST" : "note", item.title));
        // Nine spaces put the body under the title.
        for (const std::string& line : wrap(item.body, "", 76))
            lines.push_back("         " + line);
    }
    if (proxmox_bound(format)) {
        // Only the file name is used, because the commands run on the Proxmox host, where the path
        // on this machine means nothing.
        const std::string name = image_file_name(target_path);
        lines.emplace_back();
        lines.push_back(fmt::format("  Copy {} to the Proxmox host, then, as root:", name));
        lines.emplace_back();
        for (const std::string& command : proxmox_commands(facts, name))
            lines.push_back("    " + command);
        lines.emplace_back();
        lines.push_back("  Replace 100 with a free VM ID and local with the target storage.");
    }
    return lines;
}

}  // namespace kd
