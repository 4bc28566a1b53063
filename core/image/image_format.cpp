#include "core/image/image_format.h"

#include <cstdlib>

namespace kd {

const ImageFormatFacts& facts(ImageFormat format) {
    for (const auto& f : image_formats) {
        if (f.format == format) return f;
    }
    std::abort();  // every member has a row
}

std::optional<std::string> target_extension(std::string_view path) {
    const auto slash = path.find_last_of("\\/");
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "..") return std::nullopt;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    std::string extension(name.substr(dot + 1));
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return extension;
}

std::optional<ImageFormat> choose_own_image_format(std::string_view path,
                                                   std::optional<std::string_view> format_option) {
    if (format_option == format_option_vmdk_flat) return ImageFormat::VmdkFlat;
    if (format_option == format_option_vhd_fixed) return ImageFormat::VhdFixed;
    if (format_option == format_option_vmdk_stream) return ImageFormat::Vmdk;
    const auto extension = target_extension(path);
    if (!extension) return std::nullopt;
    if (*extension == "hdd") return ImageFormat::Parallels;
    if (*extension == "vdi") return ImageFormat::Vdi;
    if (*extension == "qcow2") return ImageFormat::Qcow2;
    if (*extension == "vmdk") return ImageFormat::Vmdk;
    if (*extension == "raw" || *extension == "img") return ImageFormat::Raw;
    return std::nullopt;
}

ImageFormat target_image_format(std::string_view path,
                                std::optional<std::string_view> format_option) {
    if (auto own = choose_own_image_format(path, format_option)) return *own;
    return target_extension(path) == "vhd" ? ImageFormat::Vhd : ImageFormat::Vhdx;
}

std::uint64_t merge_gap(std::optional<std::string_view> target_path) {
    constexpr std::uint64_t one_mib = 0x100000, sixty_four_kib = 0x10000, sixteen_kib = 0x4000;
    if (!target_path) return one_mib;
    const auto extension = target_extension(*target_path);
    if (!extension) return one_mib;
    if (*extension == "vdi" || *extension == "hdd") return one_mib;
    if (*extension == "vmdk" || *extension == "qcow2") return sixty_four_kib;
    return sixteen_kib;
}

}  // namespace kd
