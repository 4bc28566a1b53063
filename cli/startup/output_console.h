// Switching standard output to virtual-terminal processing and UTF-8 for the run, and back.
#pragma once

#include <cstdint>

#include "platform/sys.h"

namespace kd {

class OutputConsole {
public:
    // Turns on virtual-terminal processing and the UTF-8 code page when standard output is a
    // console; remembers what it found. Returns whether VT output is available.
    bool prepare();
    // Puts the mode and code page found by `prepare` back (failures ignored).
    void restore();

private:
    sys::Handle handle_ = sys::invalid_handle;
    std::uint32_t old_mode_ = 0;
    std::uint32_t old_code_page_ = 0;
    bool changed_ = false;
};

}  // namespace kd
