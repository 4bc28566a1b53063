#include "platform/emulated/vdisk/open_virtual_image.h"

#include "platform/emulated/emulated_host.h"
#include "platform/emulated/vdisk/backing_file.h"
#include "platform/emulated/vdisk/vhd_image.h"
#include "platform/emulated/vdisk/vhdx_image.h"
#include "platform/virtual_disk.h"

namespace kd::emulated::vdisk {
namespace {

// The format by content: "vhdxfile" at the start, or a VHD footer at the end.
std::uint32_t detect(const BackingFile& file) {
    std::vector<std::byte> bytes(8);
    if (file.read(0, bytes) && starts_with_text(bytes, "vhdxfile"))
        return sys::VIRTUAL_STORAGE_TYPE_DEVICE_VHDX;
    auto length = file.length();
    if (length && *length >= vhd::footer_size &&
        file.read(*length / 512 * 512 - vhd::footer_size, bytes) &&
        starts_with_text(bytes, "conectix"))
        return sys::VIRTUAL_STORAGE_TYPE_DEVICE_VHD;
    return sys::VIRTUAL_STORAGE_TYPE_DEVICE_UNKNOWN;
}

}  // namespace

Result<std::shared_ptr<VirtualImage>> open_virtual_image(const std::filesystem::path& path,
                                                         std::uint32_t device_id, bool writable) {
    auto file = BackingFile::open(path, writable);
    if (!file) return fail(file.error());
    const std::uint32_t found = detect(*file);
    if (found == sys::VIRTUAL_STORAGE_TYPE_DEVICE_UNKNOWN ||
        (device_id != sys::VIRTUAL_STORAGE_TYPE_DEVICE_UNKNOWN && device_id != found))
        return fail(hresult_error(sys::ERROR_VHD_FORMAT_UNKNOWN));
    if (found == sys::VIRTUAL_STORAGE_TYPE_DEVICE_VHDX) {
        auto image = VhdxImage::open(std::move(*file));
        if (!image) return fail(image.error());
        return std::shared_ptr<VirtualImage>(std::move(*image));
    }
    auto parent = [](const std::filesystem::path& parent_path) {
        return open_virtual_image(native_path(parent_path.string()),
                                  sys::VIRTUAL_STORAGE_TYPE_DEVICE_UNKNOWN, false);
    };
    auto image = VhdImage::open(std::move(*file), parent);
    if (!image) return fail(image.error());
    return std::shared_ptr<VirtualImage>(std::move(*image));
}

}  // namespace kd::emulated::vdisk
