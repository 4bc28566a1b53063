// On Linux the platform's host is the emulated machine named by KORVADISK_HOST.
#include <cstdlib>

#include "platform/emulated/emulated_host.h"

namespace kd::sys {

Result<std::unique_ptr<Host>> make_platform_host() {
    const char* file = std::getenv("KORVADISK_HOST");
    if (!file || !*file) {
        return std::unique_ptr<Host>(
            std::make_unique<emulated::EmulatedHost>(emulated::bare_machine()));
    }
    auto description = emulated::load_description(file);
    if (!description) return fail(description.error());
    return std::unique_ptr<Host>(std::make_unique<emulated::EmulatedHost>(std::move(*description)));
}

}  // namespace kd::sys
