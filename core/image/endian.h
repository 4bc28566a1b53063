// Little- and big-endian integers in byte buffers, as the image formats store them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kd {

template <class T>
T load_le(const std::byte* p) {
    T v = 0;
    for (std::size_t i = sizeof(T); i-- > 0;)
        v = static_cast<T>((v << 8) | std::to_integer<T>(p[i]));
    return v;
}

template <class T>
T load_be(const std::byte* p) {
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        v = static_cast<T>((v << 8) | std::to_integer<T>(p[i]));
    return v;
}

template <class T>
void store_le(std::byte* p, T v) {
    for (std::size_t i = 0; i < sizeof(T); ++i)
        p[i] = static_cast<std::byte>(v >> (8 * i));
}

template <class T>
void store_be(std::byte* p, T v) {
    for (std::size_t i = 0; i < sizeof(T); ++i)
        p[i] = static_cast<std::byte>(v >> (8 * (sizeof(T) - 1 - i)));
}

}  // namespace kd
