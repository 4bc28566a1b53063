// Conversions every win32 source file needs: seam handles and the thread's last error.
#pragma once

#include "platform/result.h"
#include "platform/sys.h"
#include "platform/win32/windows_api.h"

namespace kd::win32 {

// The seam's handle values are the system's HANDLE values (invalid_handle is
// INVALID_HANDLE_VALUE).
inline HANDLE to_handle(sys::Handle h) {
    return reinterpret_cast<HANDLE>(h);
}
inline sys::Handle from_handle(HANDLE h) {
    return reinterpret_cast<sys::Handle>(h);
}

// The calling thread's last Win32 error as an error value. Read it before anything else can
// overwrite it.
inline Error last_error() {
    return win32_error(::GetLastError());
}

}  // namespace kd::win32
