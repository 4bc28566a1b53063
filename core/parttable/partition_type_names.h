// Partition type names. A physical disk's layout (as the storage stack reports it) and the byte
// parser each name types by a table of their own; an entry is named by the table of the path
// that found it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/sys.h"

namespace kd {

inline constexpr const char* efi_system_type = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";

// Physical-disk path: an unknown MBR type reads "MBR type 0x1C", an unknown GPT type is the
// type GUID's text.
std::string layout_mbr_type_name(std::uint8_t type);
std::string layout_gpt_type_name(const sys::Guid& type);

// Byte-parser path: unknown types read "Unknown MBR type" and "Unknown GPT type".
std::string parsed_mbr_type_name(std::uint8_t type);
std::string parsed_gpt_type_name(const sys::Guid& type);

}  // namespace kd
