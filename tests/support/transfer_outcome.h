// What a seam call answered, as one comparable number: the bytes moved (0 for a call that moves
// none), or the Win32 error as a negative number.
#pragma once

#include <cstdint>
#include <type_traits>

#include "platform/result.h"

namespace kd::test {

template <class T>
std::int64_t outcome(const Result<T>& r) {
    if (!r) return -static_cast<std::int64_t>(r.error().win32_code());
    if constexpr (std::is_void_v<T>)
        return 0;
    else
        return static_cast<std::int64_t>(*r);
}

inline std::int64_t failed(std::uint32_t win32_code) {
    return -static_cast<std::int64_t>(win32_code);
}

}  // namespace kd::test
