/*
 * Picks the writer that takes up an interrupted image, by format. It touches no file itself: it
 * works out the partial name, hands it on with the size, sector size and checkpoint state, and
 * returns the chosen writer's result or refusal as it is.
 */
#include "core/image/continue_image.h"

#include <fmt/format.h>

#include "core/image/partial_image.h"
#include "core/image/raw_image.h"
#include "core/parallels/parallels.h"
#include "core/qcow2/qcow2.h"
#include "core/vdi/vdi.h"
#include "core/vhdfixed/fixed_vhd.h"
#include "core/vmdk/vmdk_sparse.h"
#include "core/vmdkflat/flat_vmdk.h"

namespace kd {
CreateResult<CreatedImage> continue_image(ImageFormat format, const std::string& final_path,
                                          std::uint64_t size, std::uint32_t sector_size,
                                          const WriterState& state, bool compressed) {
    const std::string path = partial_name(final_path);
    switch (format) {
        case ImageFormat::Raw:
            return continue_raw(path, size, sector_size, state);
        case ImageFormat::VhdFixed:
            return continue_fixed_vhd(path, size, sector_size, state);
        case ImageFormat::VmdkFlat:
            // Gets the final name and the suffix apart, unlike the others: this image is two
            // files, a descriptor and its data file, and `path` names only one.
            return continue_flat_vmdk(final_path, size, sector_size, state, partial_suffix);
        case ImageFormat::Qcow2:
            return continue_qcow2(path, size, sector_size, state, compressed);
        case ImageFormat::Vmdk:
            // `compressed` must match what the interrupted run was creating, since it selects a
            // different VMDK writer here. Only this format and qcow2 look at it.
            if (compressed) return continue_stream_vmdk(path, size, sector_size, state);
            return continue_sparse_vmdk(path, size, sector_size, state);
        case ImageFormat::Vdi:
            return continue_vdi(path, size, sector_size, state);
        case ImageFormat::Parallels:
            return continue_parallels_bundle(path, size, sector_size, state);
        // Named rather than left to a default, so a compiler that checks switches can point out a
        // format added later. Both fall through to the refusal below.
        case ImageFormat::Vhd:
        case ImageFormat::Vhdx:
            break;
    }
    return std::unexpected(ImageCreateError{
        ImageCreateError::Kind::FileSystem,
        fmt::format("a {} image cannot be continued by this version.", display_name(format))});
}

}  // namespace kd
