#include "platform/result.h"

#include <fmt/format.h>

#include "platform/sys.h"

namespace kd {

std::string hex_code(std::uint32_t code) { return fmt::format("0x{:08X}", code); }

std::string Error::message() const {
    if (code == 0) return text;  // a condition the program found itself, not a system error
    if (text.empty()) return hex_code(code);
    return fmt::format("{} ({})", text, hex_code(code));
}

std::uint32_t hresult_from_win32(std::uint32_t code) {
    if (code == 0 || (code & 0x80000000u) != 0) return code;
    return 0x80070000u | (code & 0xFFFFu);
}

Error win32_error(std::uint32_t win32_code) { return hresult_error(hresult_from_win32(win32_code)); }

Error hresult_error(std::uint32_t hresult) { return Error{hresult, sys::host().error_text(hresult)}; }

Error make_error(std::uint32_t hresult, std::string text) { return Error{hresult, std::move(text)}; }

}  // namespace kd
