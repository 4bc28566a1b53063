#include "core/image/create_image.h"

#include <fmt/format.h>

#include <cstdlib>

#include "core/diag/size_text.h"
#include "core/image/partial_image.h"
#include "core/image/raw_image.h"
#include "core/image/windows_file_name.h"
#include "core/parallels/parallels.h"
#include "core/qcow2/qcow2.h"
#include "core/vdi/vdi.h"
#include "core/vhdfixed/fixed_vhd.h"
#include "core/vmdk/vmdk_sparse.h"
#include "core/text/shown_text.h"
#include "core/vmdkflat/flat_vmdk.h"

namespace kd {

CreateResult<CreatedImage> create_image(ImageFormat format, const std::string& final_path,
                                        std::uint64_t size, std::uint32_t sector_size,
                                        bool staged, bool compressed) {
    if (auto problem = windows_file_name_problem(last_path_component(final_path)))
        return std::unexpected(
            ImageCreateError{ImageCreateError::Kind::FileSystem,
                             fmt::format("{} cannot be created: {}", shown_text(final_path),
                                         *problem)});
    if (staged) {
        if (auto refusal = refuse_existing_entries(format, final_path))
            return std::unexpected(*refusal);
    }
    const std::string path = staged ? partial_name(final_path) : final_path;
    switch (format) {
        case ImageFormat::VhdFixed:
            return create_fixed_vhd(path, size, sector_size);
        case ImageFormat::Vmdk:
            if (compressed) return create_stream_vmdk(path, size, sector_size);
            return create_sparse_vmdk(path, size, sector_size);
        case ImageFormat::VmdkFlat:
            return create_flat_vmdk(final_path, size, sector_size,
                                    staged ? partial_suffix : std::string_view());
        case ImageFormat::Qcow2:
            return create_qcow2(path, size, sector_size, compressed);
        case ImageFormat::Vdi:
            return create_vdi(path, size, sector_size);
        case ImageFormat::Parallels:
            return create_parallels_bundle(path, size, sector_size);
        case ImageFormat::Raw:
            return create_raw_image(path, size, sector_size);
        case ImageFormat::Vhd:
        case ImageFormat::Vhdx:
            break;
    }
    std::abort();  // the virtual disk service creates these
}

std::string creating_image_line(const std::string& path) {
    return fmt::format("Creating {} ...", path);
}

std::vector<std::string> creation_report(const CreatedImage& c) {
    std::vector<std::string> lines;
    const auto not_sparse_warning = [&] {
        lines.push_back("  WARNING: this filesystem has no sparse files, so the image");
        lines.push_back(
            fmt::format("           will occupy its full {}.", size_text(c.file_length)));
    };
    switch (c.format) {
        case ImageFormat::Raw:
            if (c.sparse.value_or(false)) {
                lines.push_back(
                    fmt::format("  sparse: {} long, occupying only what is written into it.",
                                size_text(c.virtual_size)));
            } else {
                not_sparse_warning();
            }
            break;
        case ImageFormat::VhdFixed:
            if (!c.sparse.value_or(false)) not_sparse_warning();
            lines.push_back(
                fmt::format("  fixed VHD: {}, as Azure requires.", size_text(c.virtual_size)));
            if (c.padding > 0) {
                lines.push_back(fmt::format("  Padded by {} to a whole megabyte, also an Azure",
                                            size_text(c.padding)));
                lines.push_back("  requirement. On a GPT disk this moves the backup");
                lines.push_back("  partition table out of the last sector; Windows repairs");
                lines.push_back("  that on first boot.");
                // More than the rounding to a megabyte: the rest is for the geometry.
                if (c.padding >= (std::uint64_t{1} << 20)) {
                    lines.push_back("  The padding also lets the footer's disk geometry cover");
                    lines.push_back("  the whole disk, so that readers which size a VHD by its");
                    lines.push_back("  geometry see all of it.");
                }
            }
            break;
        case ImageFormat::VmdkFlat:
            lines.push_back(fmt::format("  flat VMDK: a descriptor beside {}, which is the pair",
                                        c.data_file_name));
            lines.push_back("  an ESXi datastore expects. Upload both files together.");
            break;
        case ImageFormat::Parallels:
            lines.push_back(
                "  Parallels bundle: a folder holding DiskDescriptor.xml and the disk.");
            break;
        case ImageFormat::Vdi:
            lines.push_back(
                fmt::format("  dynamic VDI: {} long, holding only the data written into it.",
                            size_text(c.virtual_size)));
            break;
        case ImageFormat::Qcow2:
            lines.push_back(fmt::format("  qcow2 v3: {} long, holding only the data written into "
                                        "it{}.",
                                        size_text(c.virtual_size),
                                        c.compressed ? ", compressed" : ""));
            break;
        case ImageFormat::Vmdk:
            if (c.compressed) {
                lines.push_back(fmt::format(
                    "  streamOptimized: {} long, holding only the data written into it,",
                    size_text(c.virtual_size)));
                lines.push_back("  compressed: the VMDK that OVA packages and import services take.");
            } else {
                lines.push_back(fmt::format(
                    "  monolithicSparse: {} long, holding only the data written into it.",
                    size_text(c.virtual_size)));
            }
            break;
        case ImageFormat::Vhd:
        case ImageFormat::Vhdx:
            lines.emplace_back(dynamic_image_report_line);
            break;
    }
    return lines;
}

}  // namespace kd
