// GUIDs as partition tables and the storage stack store them (16 bytes, Windows layout: a
// 32-bit and two 16-bit little-endian fields, then 8 bytes in order) and their text form.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "platform/sys.h"

namespace kd {

sys::Guid guid_from_bytes(std::span<const std::byte, 16> bytes);

// "C12A7328-F81F-11D2-BA4B-00A0C93EC93B": upper-case, zero-filled, no braces, 36 characters.
std::string guid_text(const sys::Guid& guid);

}  // namespace kd
