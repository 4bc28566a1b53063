// The messages Windows' system table gives for the codes the emulated machine returns.
#pragma once

#include <cstdint>
#include <string>

namespace kd::emulated {

std::string system_error_text(std::uint32_t hresult);
// The Win32 error a POSIX errno stands for.
std::uint32_t win32_from_errno(int err);

}  // namespace kd::emulated
