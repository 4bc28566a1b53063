// The wizard's console guard: key input without line editing or echo, VT output and a hidden
// cursor while the wizard runs; the console as found when it ends.
#pragma once

#include <cstdint>

#include "platform/sys.h"

namespace kd {

// The wizard's input mode: the low four bits replaced by processed and window input (line
// input and echo off), every higher bit kept.
std::uint32_t wizard_input_mode(std::uint32_t found);
// The wizard's output mode: virtual-terminal processing added.
std::uint32_t wizard_output_mode(std::uint32_t found);

class InteractiveConsole {
  public:
    // Sets the wizard's modes, clears the screen and hides the cursor. Fails when a console
    // mode cannot be read or set; the output mode is then put back and nothing is written.
    static Result<InteractiveConsole> enter();

    InteractiveConsole(InteractiveConsole&& other) noexcept;
    InteractiveConsole& operator=(InteractiveConsole&&) = delete;
    InteractiveConsole(const InteractiveConsole&) = delete;
    // The wizard ended by quitting or an error: cursor shown and screen cleared (if hidden),
    // both modes as found, the frame fields cleared.
    ~InteractiveConsole();

    // Hand-over to a run: cursor shown, screen cleared, input mode as found and VT processing
    // set again on the current output mode. The destructor then does nothing.
    void release_for_run();

    sys::Handle input() const { return input_; }
    sys::Handle output() const { return output_; }
    std::uint32_t input_mode_found() const { return input_mode_; }
    std::uint32_t output_mode_found() const { return output_mode_; }

  private:
    InteractiveConsole(sys::Handle input, sys::Handle output, std::uint32_t input_mode,
                       std::uint32_t output_mode);

    sys::Handle input_;
    sys::Handle output_;
    std::uint32_t input_mode_;
    std::uint32_t output_mode_;
    bool active_ = true;
};

}  // namespace kd
