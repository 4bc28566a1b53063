// The emulated machine's virtual disk service opening VHD and VHDX files (what the program's
// inspect and restore of such images rest on in every test): the input is the file.
#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "fuzz/fuzz_targets.h"
#include "fuzz/scratch_files.h"
#include "platform/emulated/vdisk/open_virtual_image.h"
#include "platform/virtual_disk.h"

namespace kd::fuzz {

void fuzz_virtual_disk(Input input) {
    const std::array<std::pair<const char*, std::uint32_t>, 2> kinds = {{
        {"disk.vhdx", sys::VIRTUAL_STORAGE_TYPE_DEVICE_VHDX},
        {"disk.vhd", sys::VIRTUAL_STORAGE_TYPE_DEVICE_VHD},
    }};
    for (const auto& [name, device] : kinds) {
        const std::string path = write_scratch_file(name, input);
        auto image = emulated::vdisk::open_virtual_image(path, device, false);
        if (!image) continue;
        (void)(*image)->physical_size();
        (void)(*image)->attachable();
        // The first, a middle and the last sectors: through the block tables.
        const std::uint64_t size = (*image)->size();
        std::array<std::byte, 4096> sector{};
        for (const std::uint64_t at : {std::uint64_t{0}, size / 2, size > 4096 ? size - 4096 : 0}) {
            const std::uint64_t aligned = at / 4096 * 4096;
            const std::uint64_t length = std::min<std::uint64_t>(sector.size(), size - aligned);
            if (aligned < size) (void)(*image)->read(aligned, std::span(sector).first(length));
        }
    }
}

}  // namespace kd::fuzz
