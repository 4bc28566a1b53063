// Drive letters, mapped network drives and the shares of other hosts, for Win32Host.
#include <cwchar>
#include <string>
#include <vector>

#include "platform/win32/last_error.h"
#include "platform/win32/utf.h"
#include "platform/win32/win32_host.h"
#include "platform/win32/windows_api.h"

// NetShareEnum (netapi32) and WNetGetConnectionW (mpr).
#include <lm.h>
#include <winnetwk.h>

namespace kd::win32 {
namespace {

// The most UTF-16 units read from one text of a share entry.
constexpr std::size_t share_text_units = 32768;

// Copies one text out of the API's buffer. A null pointer becomes an empty string, and the length
// search stops after 32768 units even if no terminator turns up.
std::string share_text(const wchar_t* text) {
    if (!text) return {};
    return narrow(std::wstring_view(text, ::wcsnlen(text, share_text_units)));
}

// Frees a buffer NetShareEnum allocated, whatever the call answered.
class NetBuffer {
  public:
    ~NetBuffer() {
        // The network API allocates this memory itself, so it has to go back through
        // NetApiBufferFree and not through delete or free.
        if (data_) ::NetApiBufferFree(data_);
    }
    LPBYTE* out() { return &data_; }
    LPBYTE get() const { return data_; }

  private:
    LPBYTE data_ = nullptr;
};

}  // namespace

std::uint32_t Win32Host::logical_drives() {
    // One bit per letter, starting with A at bit 0: 0x0C means that C and D exist.
    return ::GetLogicalDrives();
}

std::uint32_t Win32Host::drive_type(const std::string& root) {
    return ::GetDriveTypeW(widen(root).c_str());
}

Result<std::string> Win32Host::network_connection(const std::string& local_name,
                                                  std::uint32_t capacity) {
    // A capacity of 0 still allocates one unit, so that back() below is valid; the API is told the
    // real capacity through `length`.
    std::vector<wchar_t> remote(capacity == 0 ? 1 : capacity);
    DWORD length = capacity;
    const DWORD status = ::WNetGetConnectionW(widen(local_name).c_str(), remote.data(), &length);
    // WNetGetConnectionW returns its error directly, so the last error is not consulted.
    if (status != NO_ERROR) return fail(win32_error(status));
    // The conversion below reads up to a zero, so one is forced into the last unit.
    remote.back() = L'\0';
    return narrow(remote.data());
}

sys::ShareEnumAnswer Win32Host::net_share_enum(const std::string& server) {
    // A local copy is needed because NetShareEnum takes a non-const pointer to the server name.
    std::wstring name = widen(server);
    NetBuffer buffer;
    DWORD read = 0;
    DWORD total = 0;
    // MAX_PREFERRED_LENGTH lets the system allocate whatever the whole list needs, so no resume
    // handle is passed.
    const NET_API_STATUS status = ::NetShareEnum(name.data(), 1, buffer.out(), MAX_PREFERRED_LENGTH,
                                                 &read, &total, nullptr);
    sys::ShareEnumAnswer answer;
    answer.status = status;
    if (status != NERR_Success || !buffer.get()) return answer;
    const auto* entries = reinterpret_cast<const SHARE_INFO_1*>(buffer.get());
    // The names and remarks lie in `buffer`, which is freed on return, so each is copied into its
    // own string.
    for (DWORD i = 0; i < read; ++i) {
        answer.shares.push_back(sys::ShareInfo1{share_text(entries[i].shi1_netname),
                                                entries[i].shi1_type,
                                                share_text(entries[i].shi1_remark)});
    }
    return answer;
}

}  // namespace kd::win32
