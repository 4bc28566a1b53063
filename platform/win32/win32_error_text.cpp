// Host::error_text: the system message table's text for a code.
#include <string>

#include "platform/win32/unique_handle.h"
#include "platform/win32/utf.h"
#include "platform/win32/win32_host.h"
#include "platform/win32/windows_api.h"

namespace kd::win32 {

std::string Win32Host::error_text(std::uint32_t hresult) {
    // A Win32 failure wrapped as an HRESULT (0x8007xxxx) is looked up by its Win32 code, which
    // every version of the table holds; other HRESULTs are looked up as they are.
    const DWORD id = (hresult & 0xFFFF0000u) == 0x80070000u ? (hresult & 0xFFFFu) : hresult;
    LocalMemory<wchar_t> buffer;
    const DWORD flags =
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    const DWORD length =
        ::FormatMessageW(flags, nullptr, id, 0, reinterpret_cast<LPWSTR>(buffer.out()), 0, nullptr);
    if (length == 0 || buffer.get() == nullptr) return {};
    std::wstring_view text(buffer.get(), length);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n'))
        text.remove_suffix(1);
    return narrow(text);
}

}  // namespace kd::win32
