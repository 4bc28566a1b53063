// The volume enumeration: each volume's information, free space, mount points and extents,
// every query on its own so that a failure leaves only its field empty.
#include <algorithm>
#include <array>

#include "core/vdisk/wide_text.h"
#include "core/volume/volume_extents.h"
#include "core/volume/volume_info.h"
#include "core/win/device_handle.h"
#include "platform/sys.h"
#include "platform/volume_ioctl.h"

namespace kd {
namespace {

using TextBuffer = std::array<char16_t, sys::volume_text_chars>;

constexpr std::uint32_t extents_initial_size = 288;

std::optional<std::string> present(std::string text) {
    if (text.empty()) return std::nullopt;
    return text;
}

// The volume names in enumeration order; the walk ends at the first failure.
std::vector<std::string> volume_names() {
    std::vector<std::string> names;
    TextBuffer buffer{};
    auto find = sys::host().find_first_volume(buffer);
    if (!find) return names;
    for (;;) {
        std::string name = utf8_until_nul(buffer);
        if (!name.empty()) names.push_back(std::move(name));
        buffer.fill(u'\0');
        if (!sys::host().find_next_volume(*find, buffer)) break;
    }
    sys::host().find_volume_close(*find);
    return names;
}

void read_information(VolumeInfo& volume) {
    TextBuffer label{};
    TextBuffer file_system{};
    if (!sys::host().get_volume_information(volume.volume_path, label, file_system)) return;
    volume.label = present(utf8_until_nul(label));
    volume.filesystem = present(utf8_until_nul(file_system));
}

void read_space(VolumeInfo& volume) {
    auto space = sys::host().get_disk_free_space(volume.volume_path);
    if (space) volume.space = VolumeSpace{space->total, space->free_to_caller};
}

void read_mount_points(VolumeInfo& volume) {
    // The first call, without a buffer, tells the length the list needs.
    std::uint32_t length = 0;
    auto sized = sys::host().get_volume_path_names(volume.volume_path, {}, length);
    if (!sized && sized.error().code != hresult_from_win32(win32::ERROR_MORE_DATA)) return;
    if (length == 0) return;
    std::vector<char16_t> names(length, u'\0');
    std::uint32_t copied = 0;
    if (!sys::host().get_volume_path_names(volume.volume_path, names, copied)) return;
    // Zero-separated paths; the empty pieces (the list's end, unused room) are dropped.
    std::span<const char16_t> rest(names);
    while (!rest.empty()) {
        const std::size_t units = std::ranges::find(rest, u'\0') - rest.begin();
        if (units > 0) volume.mount_points.push_back(utf8_until_nul(rest.first(units)));
        rest = rest.subspan(std::min(units + 1, rest.size()));
    }
}

void read_extents(VolumeInfo& volume) {
    std::string device_path = volume.volume_path;
    while (!device_path.empty() && device_path.back() == '\\')
        device_path.pop_back();
    auto device = open_device(device_path, 0, 0);
    if (!device) return;
    auto answer =
        query_device(*device, sys::IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, {}, extents_initial_size);
    if (answer) volume.extents = read_volume_extents(*answer);
}

}  // namespace

std::vector<VolumeInfo> list_volumes() {
    std::vector<VolumeInfo> volumes;
    for (std::string& name : volume_names()) {
        VolumeInfo volume;
        volume.volume_path = std::move(name);
        read_information(volume);
        read_space(volume);
        read_mount_points(volume);
        read_extents(volume);
        volumes.push_back(std::move(volume));
    }
    return volumes;
}

}  // namespace kd
