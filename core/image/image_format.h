// The image formats the program writes and reads, how one is chosen for a new target, and the
// facts the rest of the program needs about each.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kd {

// In this order; it is also the order of the detection results.
enum class ImageFormat { Vhd, VhdFixed, Vhdx, Vmdk, VmdkFlat, Qcow2, Vdi, Parallels, Raw };

struct ImageFormatFacts {
    ImageFormat format;
    std::string_view display_name;  // what messages and reports print
    std::string_view hypervisors;   // the hypervisors an image of this format serves
    // Written by the program itself (false: through the Windows virtual disk service).
    bool own_writer;
    // The data file holds the disk one to one, at its full virtual length, made sparse.
    bool full_length_data_file;
};

inline constexpr std::array<ImageFormatFacts, 9> image_formats = {{
    {ImageFormat::Vhd, "VHD", "Hyper-V, XCP-ng, Citrix", false, false},
    {ImageFormat::VhdFixed, "VHD (fixed)", "Azure - the only format it accepts", true, true},
    {ImageFormat::Vhdx, "VHDX", "Hyper-V", false, false},
    {ImageFormat::Vmdk, "VMDK", "VMware Workstation and Fusion", true, false},
    {ImageFormat::VmdkFlat, "VMDK (flat)", "VMware ESXi datastores", true, true},
    {ImageFormat::Qcow2, "QCOW2", "Proxmox, QEMU/KVM and UTM", true, false},
    {ImageFormat::Vdi, "VDI", "VirtualBox", true, false},
    {ImageFormat::Parallels, "Parallels HDD", "Parallels Desktop", true, false},
    {ImageFormat::Raw, "RAW", "UTM, QEMU, Proxmox block storage", true, true},
}};

const ImageFormatFacts& facts(ImageFormat format);
inline std::string_view display_name(ImageFormat format) {
    return facts(format).display_name;
}

// The text after the last dot of the final path component, lower-cased in ASCII. A final
// component of two dots, a name without a dot and a name whose only dot is its first character
// have no extension. Both \ and / separate components.
std::optional<std::string> target_extension(std::string_view path);

// The `--format` values that choose a writer regardless of the extension.
inline constexpr std::string_view format_option_vmdk_flat = "vmdk-flat";
inline constexpr std::string_view format_option_vhd_fixed = "vhd-fixed";
inline constexpr std::string_view format_option_vmdk_stream = "vmdk-stream";


// The writer of a new image at `path`: the program's own writers, or nothing when the path goes
// to the virtual disk service (which accepts .vhdx and .vhd and refuses the rest). vmdk-stream
// chooses the VMDK writer, which then writes compressed.
std::optional<ImageFormat> choose_own_image_format(std::string_view path,
                                                   std::optional<std::string_view> format_option);

// The format of a new image at `path`: the own writer's, else VHD for a .vhd and VHDX for the
// rest that goes to the virtual disk service.
ImageFormat target_image_format(std::string_view path,
                                std::optional<std::string_view> format_option);

// The largest gap between two used ranges that copy planning bridges for a target. It depends
// only on the target path's extension (also under `--format`); a physical-disk target (no
// path) and a path without an extension give 1 MiB.
std::uint64_t merge_gap(std::optional<std::string_view> target_path);

}  // namespace kd
