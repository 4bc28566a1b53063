// Integers and GUIDs in the byte layouts of the virtual disk formats: VHDX is little-endian,
// VHD big-endian; GUIDs are kept as the 16 bytes the file holds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/byte_order.h"

namespace kd::emulated::vdisk {

using GuidBytes = std::array<std::byte, 16>;

using bytes::load_be;
using bytes::load_le;
using bytes::store_be;
using bytes::store_le;

inline GuidBytes load_guid(const std::byte* p) {
    GuidBytes g;
    for (std::size_t i = 0; i < g.size(); ++i)
        g[i] = p[i];
    return g;
}

inline void store_guid(std::byte* p, const GuidBytes& g) {
    for (std::size_t i = 0; i < g.size(); ++i)
        p[i] = g[i];
}

inline bool is_zero(const GuidBytes& g) {
    for (std::byte b : g)
        if (b != std::byte{0}) return false;
    return true;
}

// A GUID written as text ("2DC27766-F623-4200-9D64-115E9BFD4A08") in its Windows memory
// layout: the first three groups little-endian, the rest as written.
GuidBytes guid_from_text(std::string_view text);
// The same text form, upper-case, without braces.
std::string guid_text(const GuidBytes& g);
// A random (version 4) GUID.
GuidBytes random_guid();

// Whether `bytes` begins with the ASCII text.
bool starts_with_text(std::span<const std::byte> bytes, std::string_view text);
void store_text(std::byte* p, std::string_view text);

// UTF-8 to UTF-16 code units and back (invalid input becomes U+FFFD).
std::u16string utf16_from_utf8(std::string_view utf8);
std::string utf8_from_utf16(std::u16string_view utf16);

}  // namespace kd::emulated::vdisk
