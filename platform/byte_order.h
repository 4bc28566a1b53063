// Integers in byte buffers: little-endian as every Windows control-code answer and most image
// formats lay them out, big-endian as VHD and qcow2 do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kd::bytes {

template <class T>
T load_le(const std::byte* p) {
    T v = 0;
    for (std::size_t i = sizeof(T); i-- > 0;)
        v = static_cast<T>((v << 8) | std::to_integer<T>(p[i]));
    return v;
}

template <class T>
void store_le(std::byte* p, T v) {
    for (std::size_t i = 0; i < sizeof(T); ++i)
        p[i] = static_cast<std::byte>(v >> (8 * i));
}

template <class T>
T load_be(const std::byte* p) {
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        v = static_cast<T>((v << 8) | std::to_integer<T>(p[i]));
    return v;
}

template <class T>
void store_be(std::byte* p, T v) {
    for (std::size_t i = 0; i < sizeof(T); ++i)
        p[i] = static_cast<std::byte>(v >> (8 * (sizeof(T) - 1 - i)));
}

// Bounds-checked reads from an answer: 0 when the field does not lie wholly inside `data`.
template <class T>
T field_le(std::span<const std::byte> data, std::size_t offset) {
    if (offset > data.size() || data.size() - offset < sizeof(T)) return 0;
    return load_le<T>(data.data() + offset);
}

}  // namespace kd::bytes
