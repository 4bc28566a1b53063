// Host::co_create_guid: identifiers for the images the program writes.
#include "platform/win32/win32_host.h"
#include "platform/win32/windows_api.h"

namespace kd::win32 {

// Asks COM for a new GUID and copies it field by field into the program's own type; a failure is
// reported from the returned HRESULT, not the last error.
Result<sys::Guid> Win32Host::co_create_guid() {
    GUID guid{};
    if (const HRESULT hr = ::CoCreateGuid(&guid); FAILED(hr)) {
        return fail(hresult_error(static_cast<std::uint32_t>(hr)));
    }
    sys::Guid out;
    out.data1 = guid.Data1;
    out.data2 = guid.Data2;
    out.data3 = guid.Data3;
    for (int i = 0; i < 8; ++i)
        out.data4[i] = guid.Data4[i];
    return out;
}

}  // namespace kd::win32
