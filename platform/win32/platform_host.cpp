// On Windows the platform's host is the real system.
#include "platform/win32/win32_host.h"

namespace kd::sys {

Result<std::unique_ptr<Host>> make_platform_host() {
    return std::unique_ptr<Host>(std::make_unique<win32::Win32Host>());
}

}  // namespace kd::sys
