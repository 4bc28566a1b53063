#include "core/parttable/partition_type_names.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "core/parttable/guid_text.h"

namespace kd {
namespace {

using GptName = std::pair<std::string_view, const char*>;

constexpr GptName layout_gpt_names[] = {
    {efi_system_type, "EFI System"},
    {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", "Microsoft Reserved"},
    {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "Basic data"},
    {"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", "Windows Recovery"},
    {"5808C8AA-7E8F-42E0-85D2-E1E90434CFB3", "LDM metadata"},
    {"AF9B60A0-1431-4F62-BC68-3311714A69AD", "LDM data"},
    {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", "Linux filesystem"},
    {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", "Linux swap"},
};

constexpr GptName parsed_gpt_names[] = {
    {efi_system_type, "EFI System"},
    {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", "Microsoft Reserved"},
    {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "Basic data"},
    {"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", "Windows Recovery"},
};

template <std::size_t N>
const char* find_name(const GptName (&names)[N], const std::string& text) {
    for (const auto& [guid, name] : names) {
        if (guid == text) return name;
    }
    return nullptr;
}

}  // namespace

std::string layout_mbr_type_name(std::uint8_t type) {
    switch (type) {
        case 0x01:
            return "FAT12";
        case 0x04:
        case 0x06:
            return "FAT16";
        case 0x05:
        case 0x0F:
            return "Extended";
        case 0x07:
            return "NTFS / exFAT";
        case 0x0B:
            return "FAT32 (CHS)";
        case 0x0C:
            return "FAT32 (LBA)";
        case 0x0E:
            return "FAT16 (LBA)";
        case 0x27:
            return "Windows Recovery";
        case 0x42:
            return "Dynamic disk (LDM)";
        case 0x82:
            return "Linux swap";
        case 0x83:
            return "Linux";
        case 0xEE:
            return "GPT protective";
        case 0xEF:
            return "EFI System";
        default:
            return fmt::format("MBR type 0x{:02X}", type);
    }
}

std::string layout_gpt_type_name(const sys::Guid& type) {
    const std::string text = guid_text(type);
    const char* name = find_name(layout_gpt_names, text);
    return name ? name : text;
}

std::string parsed_mbr_type_name(std::uint8_t type) {
    switch (type) {
        case 0x06:
        case 0x0E:
            return "FAT16";
        case 0x07:
            return "NTFS / exFAT";
        case 0x0B:
        case 0x0C:
            return "FAT32";
        case 0x27:
            return "Windows Recovery";
        case 0x82:
            return "Linux swap";
        case 0x83:
            return "Linux";
        case 0x8E:
            return "Linux LVM";
        case 0xEE:
            return "GPT protective";
        case 0xEF:
            return "EFI System";
        default:
            return "Unknown MBR type";
    }
}

std::string parsed_gpt_type_name(const sys::Guid& type) {
    const char* name = find_name(parsed_gpt_names, guid_text(type));
    return name ? name : "Unknown GPT type";
}

}  // namespace kd
