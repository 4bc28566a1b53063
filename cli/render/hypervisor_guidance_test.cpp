/*
 * Pins the guidance text down to exact lines, so a reworded title, a moved item or a changed wrap
 * width fails here. The first three tests build BootFacts by hand and examine what guidance_lines
 * or proxmox_commands returns, while the last goes one step back and derives the facts from
 * partition tables, volumes and BitLocker states. Most checks run from tables of named cases, and
 * the case name is printed on failure.
 */
#include "cli/render/hypervisor_guidance.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kd {
namespace {

using Lines = std::vector<std::string>;

// The "  [MUST] title" and "  [note] title" lines, in order.
Lines headings(const Lines& lines) {
    // Matches on the two-space indent plus the tag, so a body line that mentions MUST is not taken
    // for a heading. Whole lines are copied, tag included, which lets a comparison check the tag
    // and the order as well as the title.
    Lines out;
    std::ranges::copy_if(lines, std::back_inserter(out), [](const std::string& l) {
        return l.starts_with("  [MUST] ") || l.starts_with("  [note] ");
    });
    return out;
}

TEST(HypervisorGuidance, ItemsPerFormatAndSource) {
    // The initializers follow the member order of BootFacts: uefi, bitlocker, four_kn. Reordering
    // those members would silently change the meaning of each case below.
    const BootFacts uefi{true, false, false};
    const BootFacts bios{false, false, false};
    struct Case {
        const char* what;
        BootFacts facts;
        ImageFormat format;
        const char* header;
        Lines headings;
        bool compressed = false;
    };
    // The expected headings show which input brings in which item. The facts {true, false, true}
    // give a 4Kn note for VHD but none for VDI, and `compressed` adds an item to VMDK and qcow2
    // while the header stays that of the format. Cases that leave out the last member get
    // compressed = false.
    const Case cases[] = {
        {"GPT with an ESP to VHDX",
         uefi,
         ImageFormat::Vhdx,
         "Before this image will boot on Hyper-V:",
         {"  [MUST] Set the firmware to UEFI", "  [note] Secure Boot is on by default"}},
        {"a 4Kn source to VHD",
         {true, false, true},
         ImageFormat::Vhd,
         "Before this image will boot on Hyper-V, XCP-ng, Citrix:",
         {"  [MUST] Set the firmware to UEFI", "  [note] Secure Boot is on by default",
          "  [note] This is a 4Kn disk"}},
        // Secure Boot belongs to Generation 2 only: never after a Generation 1 item.
        {"an MBR source to VHDX",
         bios,
         ImageFormat::Vhdx,
         "Before this image will boot on Hyper-V:",
         {"  [MUST] Set the firmware to BIOS"}},
        {"the same to VDI: no 4Kn note",
         {true, false, true},
         ImageFormat::Vdi,
         "Before this image will boot on VirtualBox:",
         {"  [MUST] Set the firmware to UEFI", "  [note] VirtualBox hides the EFI setting"}},
        {"Parallels with BitLocker: three MUST items",
         {false, true, false},
         ImageFormat::Parallels,
         "Before this image will boot on Parallels Desktop:",
         {"  [MUST] Set the firmware to BIOS", "  [MUST] An Apple-silicon Mac cannot boot this",
          "  [MUST] Have the BitLocker recovery key available"}},
        {"fixed VHD with BitLocker",
         {true, true, false},
         ImageFormat::VhdFixed,
         "Before this image will boot on Azure - the only format it accepts:",
         {"  [MUST] Set the firmware to UEFI", "  [MUST] Prepare the source Windows before cloning",
          "  [MUST] Have the BitLocker recovery key available",
          "  [note] The Azure agent affects management, not access",
          "  [note] Do not sysprep for a lift-and-shift", "  [note] Upload it as a page blob"}},
        {"flat VMDK",
         bios,
         ImageFormat::VmdkFlat,
         "Before this image will boot on VMware ESXi datastores:",
         {"  [MUST] Set the firmware to BIOS", "  [MUST] Do not use the paravirtual controller yet",
          "  [note] Copy both files to the datastore"}},
        {"sparse VMDK",
         uefi,
         ImageFormat::Vmdk,
         "Before this image will boot on VMware Workstation and Fusion:",
         {"  [MUST] Set the firmware to UEFI",
          "  [MUST] Do not use the paravirtual controller yet"}},
        {"raw",
         uefi,
         ImageFormat::Raw,
         "Before this image will boot on UTM, QEMU, Proxmox block storage:",
         {"  [MUST] Set the firmware to UEFI",
          "  [MUST] Attach the disk as SATA for the first boot"}},
        {"streamOptimized VMDK",
         bios,
         ImageFormat::Vmdk,
         "Before this image will boot on VMware Workstation and Fusion:",
         {"  [MUST] Set the firmware to BIOS", "  [MUST] Do not use the paravirtual controller yet",
          "  [MUST] Import this disk; do not run it in place"},
         true},
        {"compressed qcow2",
         uefi,
         ImageFormat::Qcow2,
         "Before this image will boot on Proxmox, QEMU/KVM and UTM:",
         {"  [MUST] Set the firmware to UEFI",
          "  [MUST] Attach the disk as SATA for the first boot",
          "  [note] The compression covers what was copied, not what comes after"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Lines lines = guidance_lines(c.facts, c.format, "D:\\images\\pc.img", c.compressed);
        // Must be an ASSERT: the next two checks index lines[0] and lines[1], which would be out
        // of bounds in a shorter result.
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0], "");
        EXPECT_EQ(lines[1], c.header);
        // Compares the full list, so an additional item fails the case just as a missing or
        // misplaced one does.
        EXPECT_EQ(headings(lines), c.headings);
        // Starts after the blank line and the header, the one text that is not indented. From
        // there on a line is either empty or begins with at least two spaces.
        for (std::size_t i = 2; i < lines.size(); ++i) {
            if (!lines[i].empty() && !lines[i].starts_with("  "))
                ADD_FAILURE() << "unexpected line: " << lines[i];
        }
        // Every sentence starts with a capital.
        std::string text;
        // The space added after each line turns a full stop at the end of a line into ". ", so
        // sentences that begin on the next line are checked too.
        for (const std::string& line : lines)
            text += line + " ";
        for (std::size_t at = text.find(". "); at != std::string::npos;
             at = text.find(". ", at + 1)) {
            // Skips the whole run of spaces, because a sentence that starts a wrapped line has the
            // nine-space body indent in front of it. The last full stop may have nothing after it,
            // which gives npos. Only a to z fails: a digit or a quotation mark may open a
            // sentence.
            const std::size_t next = text.find_first_not_of(' ', at + 1);
            if (next != std::string::npos && text[next] >= 'a' && text[next] <= 'z')
                ADD_FAILURE() << "a sentence starts in lower case: " << text.substr(at, 40);
        }
    }
}

TEST(HypervisorGuidance, BodiesNameTheHypervisorAndWrapUnderTheTitle) {
    const Lines lines = guidance_lines({true, true, false}, ImageFormat::Vhdx, "x.vhdx");
    // The eight lines are a blank, the header, a blank, the title and the first four body lines.
    // They fix the order as well as the break points, and the iterator range relies on the result
    // having at least eight lines.
    EXPECT_EQ(
        Lines(lines.begin(), lines.begin() + 8),
        (Lines{
            "", "Before this image will boot on Hyper-V:", "", "  [MUST] Set the firmware to UEFI",
            "         The source is GPT with an EFI system partition and boots under UEFI only. On",
            "         Hyper-V, that is \"Generation 2\". Under BIOS firmware it reports no "
            "bootable",
            "         device: a firmware mismatch, not a defective image. A Hyper-V Generation",
            "         cannot be changed after the machine is created, so it must be correct at"}));
    const auto key = std::ranges::find(lines, "  [MUST] Have the BitLocker recovery key available");
    // Stops the test when the title is absent, since key + 2 would then point past the end. With
    // the title found, key + 1 is the first body line and key + 2 the second.
    ASSERT_NE(key, lines.end());
    EXPECT_EQ(*(key + 2),
              "         machine's TPM. Hyper-V can add a virtual TPM, but it is a new one, so the");
    // Body lines have nine spaces of indent and at most 76 bytes of text, so 85 is the longest
    // allowed. Headings have a two-space indent and are not measured.
    for (const std::string& line : lines) {
        if (line.starts_with("         ")) {
            EXPECT_LE(line.size(), 9u + 76u) << line;
        }
    }
    // Index 3 is the title of the firmware item, so its body starts at 4. The body joins the
    // hypervisors with "or", where the header for the same format joins them with "and".
    const Lines bios = guidance_lines({false, false, false}, ImageFormat::Qcow2, "x.qcow2");
    EXPECT_EQ(bios[4],
              "         The source has no EFI system partition, so it boots under BIOS firmware");
    EXPECT_EQ(
        bios[5],
        "         only. On Proxmox, QEMU/KVM or UTM, that is \"BIOS: SeaBIOS\". Under UEFI it");
}

TEST(HypervisorGuidance, ProxmoxBlockForQcow2AndRaw) {
    // The path mixes both separators. The last one is the slash, so the file name is pc.qcow2;
    // splitting at backslashes alone would leave vm/pc.qcow2.
    const Lines uefi =
        guidance_lines({true, false, false}, ImageFormat::Qcow2, R"(\\server\share\vm/pc.qcow2)");
    const auto copy =
        std::ranges::find(uefi, "  Copy pc.qcow2 to the Proxmox host, then, as root:");
    ASSERT_NE(copy, uefi.end());
    // Comparing up to the end proves that nothing follows the block. The four-space indent goes in
    // front of each command once, so the continuation lines inside the first string keep their own
    // two spaces.
    EXPECT_EQ(Lines(copy, uefi.end()),
              (Lines{"  Copy pc.qcow2 to the Proxmox host, then, as root:", "",
                     "    qm create 100 --name restored --memory 8192 --cores 4 --cpu host \\\n"
                     "  --ostype win11 --machine q35 --bios ovmf --scsihw virtio-scsi-single \\\n"
                     "  --net0 virtio,bridge=vmbr0",
                     "    qm set 100 --efidisk0 local:1,efitype=4m,pre-enrolled-keys=0",
                     "    qm disk import 100 pc.qcow2 local    # 'qm importdisk' on PVE 7",
                     "    qm set 100 --sata0 local:vm-100-disk-1 --boot order=sata0", "",
                     "  Replace 100 with a free VM ID and local with the target storage."}));

    // Called directly, the commands come without the indent. BIOS facts select machine pc with
    // seabios and drop the efidisk0 command, leaving three strings where UEFI gives four.
    EXPECT_EQ(proxmox_commands({false, false, false}, "disk.raw"),
              (Lines{"qm create 100 --name restored --memory 8192 --cores 4 --cpu host \\\n"
                     "  --ostype win11 --machine pc --bios seabios --scsihw virtio-scsi-single \\\n"
                     "  --net0 virtio,bridge=vmbr0",
                     "qm disk import 100 disk.raw local    # 'qm importdisk' on PVE 7",
                     "qm set 100 --sata0 local:vm-100-disk-1 --boot order=sata0"}));
    for (const char* path : {"C:\\out\\disk.img", "/out/disk.raw"}) {
        const Lines raw = guidance_lines({}, ImageFormat::Raw, path);
        EXPECT_NE(
            std::ranges::find_if(raw,
                                 [](const std::string& l) {
                                     // Stops at "disk." so that one predicate accepts both
                                     // disk.img and disk.raw.
                                     return l.starts_with("  Copy disk.") &&
                                            l.ends_with(" to the Proxmox host, then, as root:");
                                 }),
            raw.end())
            << path;
    }
    // These formats must yield no Proxmox command at all, so the search covers every line and not
    // just the end of the text.
    for (ImageFormat other : {ImageFormat::Vhdx, ImageFormat::Vmdk, ImageFormat::Vdi}) {
        const Lines lines = guidance_lines({}, other, "x");
        EXPECT_EQ(
            std::ranges::count_if(lines, [](const std::string& l) { return l.contains("qm "); }),
            0);
    }
    // A path that ends in a separator has an empty final component. The byte 0xFF cannot occur in
    // UTF-8, so it is replaced by U+FFFD, which is the three bytes EF BF BD.
    EXPECT_EQ(image_file_name("C:\\dir\\"), "");
    EXPECT_EQ(image_file_name("bad\xFF.img"), "bad\xEF\xBF\xBD.img");
}

TEST(HypervisorGuidance, BootFactsFromTheSourceDisk) {
    auto table = [](PartitionStyle style, std::string kind) {
        PartitionTable t;
        t.style = style;
        PartitionEntry entry;
        entry.kind = std::move(kind);
        t.partitions.push_back(entry);
        return t;
    };
    // Gives the volume a single extent, so it lies on exactly one disk.
    auto volume = [](std::string path, std::uint32_t disk) {
        VolumeInfo v;
        v.volume_path = std::move(path);
        v.extents = {{disk, 0, 1}};
        return v;
    };
    // The cases all ask about disk 2. Volume a lies there and volume b on disk 5, so a state given
    // to b must never show up in the result.
    const VolumeInfo on_source = volume("\\\\?\\Volume{a}\\", 2);
    const VolumeInfo elsewhere = volume("\\\\?\\Volume{b}\\", 5);
    // Sets the first number of each volume's state and keeps the second fixed. states(0, 1) marks
    // only the volume on disk 5, and the first case therefore expects bitlocker to be false.
    auto states = [](std::uint32_t a, std::uint32_t b) {
        return BitLockerTable{std::map<std::string, BitLockerState>{
            {"\\\\?\\Volume{a}\\", {a, 0}}, {"\\\\?\\Volume{b}\\", {b, 1}}}};
    };
    struct Case {
        const char* what;
        PartitionTable table;
        std::uint32_t sector;
        BitLockerTable bitlocker;
        BootFacts expected;
    };
    // The kind must equal "EFI System" apart from letter case: "eFi SyStEm" counts, "EFI System
    // partition" does not, and under MBR even the exact text gives no UEFI. For BitLocker, 5 and
    // 77 both count on the source disk, whereas a table that holds a message in place of states
    // gives false.
    const Case cases[] = {
        {"GPT with an ESP",
         table(PartitionStyle::Gpt, "eFi SyStEm"),
         512,
         states(0, 1),
         {true, false, false}},
        {"MBR with type 0xEF is BIOS",
         table(PartitionStyle::Mbr, "EFI System"),
         4096,
         states(0, 0),
         {false, false, true}},
        {"GPT without an ESP",
         table(PartitionStyle::Gpt, "EFI System partition"),
         512,
         states(0, 0),
         {false, false, false}},
        {"a paused conversion counts",
         table(PartitionStyle::Raw, ""),
         512,
         states(5, 0),
         {false, true, false}},
        {"an unknown raw state counts",
         table(PartitionStyle::Raw, ""),
         512,
         states(77, 0),
         {false, true, false}},
        {"no BitLocker namespace",
         table(PartitionStyle::Raw, ""),
         512,
         BitLockerTable{std::string("not available")},
         {false, false, false}},
    };
    for (const Case& c : cases) {
        // BootFacts compares member by member, so each case also proves that the two facts it is
        // not about stay unset.
        EXPECT_EQ(boot_facts(2, c.table, c.sector, {on_source, elsewhere}, c.bitlocker), c.expected)
            << c.what;
    }
}

}  // namespace
}  // namespace kd
