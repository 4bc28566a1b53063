#include "cli/console/interactive_console.h"

#include <atomic>

#include "cli/console/console_io.h"
#include "cli/console/screen.h"
#include "cli/console/wizard_screen.h"

namespace kd {
namespace {

constexpr std::uint32_t low_input_bits = 0xF;
constexpr std::string_view show_and_clear = "\x1b[?25h\x1b[2J\x1b[H";

// What Ctrl+C during the wizard puts back before the process ends: the handler runs on a thread
// of its own, so it finds the console as the wizard found it here.
struct FoundConsole {
    std::atomic<bool> held{false};
    std::atomic<sys::Handle> input{0}, output{0};
    std::atomic<std::uint32_t> input_mode{0}, output_mode{0};
};

FoundConsole& found_console() {
    static FoundConsole found;
    return found;
}

// Ctrl+C or Ctrl+Break while the wizard holds the console: cursor shown, screen cleared, both
// modes as found. Not handled, so the process then ends as the operator asked.
bool restore_on_break(std::uint32_t event) {
    if (event != sys::CTRL_C_EVENT && event != sys::CTRL_BREAK_EVENT) return false;
    FoundConsole& found = found_console();
    if (!found.held.exchange(false)) return false;
    write_console(show_and_clear);
    sys::Host& h = sys::host();
    (void)h.set_console_mode(found.input.load(), found.input_mode.load());
    (void)h.set_console_mode(found.output.load(), found.output_mode.load());
    return false;
}

void let_go_of_console() {
    found_console().held = false;
    (void)sys::host().set_console_ctrl_handler(restore_on_break, false);
}

}  // namespace

std::uint32_t wizard_input_mode(std::uint32_t found) {
    // Virtual-terminal input, which a parent shell may leave on, would turn the arrow keys into
    // escape text instead of key events.
    return (found & ~(low_input_bits | sys::ENABLE_VIRTUAL_TERMINAL_INPUT)) |
           sys::ENABLE_PROCESSED_INPUT | sys::ENABLE_WINDOW_INPUT;
}

std::uint32_t wizard_output_mode(std::uint32_t found) {
    return found | sys::ENABLE_VIRTUAL_TERMINAL_PROCESSING;
}

InteractiveConsole::InteractiveConsole(sys::Handle input, sys::Handle output,
                                       std::uint32_t input_mode, std::uint32_t output_mode)
    : input_(input), output_(output), input_mode_(input_mode), output_mode_(output_mode) {}

InteractiveConsole::InteractiveConsole(InteractiveConsole&& other) noexcept
    : input_(other.input_),
      output_(other.output_),
      input_mode_(other.input_mode_),
      output_mode_(other.output_mode_),
      active_(other.active_) {
    other.active_ = false;
}

Result<InteractiveConsole> InteractiveConsole::enter() {
    sys::Host& h = sys::host();
    const sys::Handle input = h.std_handle(sys::StdHandle::Input);
    const sys::Handle output = h.std_handle(sys::StdHandle::Output);
    auto input_mode = h.get_console_mode(input);
    if (!input_mode) return fail(input_mode.error());
    auto output_mode = h.get_console_mode(output);
    if (!output_mode) return fail(output_mode.error());
    if (auto set = h.set_console_mode(output, wizard_output_mode(*output_mode)); !set)
        return fail(set.error());
    if (auto set = h.set_console_mode(input, wizard_input_mode(*input_mode)); !set) {
        (void)h.set_console_mode(output, *output_mode);
        return fail(set.error());
    }
    FoundConsole& found = found_console();
    found.input = input;
    found.output = output;
    found.input_mode = *input_mode;
    found.output_mode = *output_mode;
    found.held = true;
    (void)h.set_console_ctrl_handler(restore_on_break, true);
    clear_wizard_screen_flags();  // the first paint clears the screen
    write_console("\x1b[2J\x1b[H\x1b[?25l");
    set_wizard_cursor_hidden(true);
    return InteractiveConsole(input, output, *input_mode, *output_mode);
}

InteractiveConsole::~InteractiveConsole() {
    if (!active_) return;
    let_go_of_console();
    if (wizard_cursor_hidden()) {
        write_console(show_and_clear);
        set_wizard_cursor_hidden(false);
    }
    sys::Host& h = sys::host();
    (void)h.set_console_mode(input_, input_mode_);
    (void)h.set_console_mode(output_, output_mode_);
    screen().clear_frame_fields();
}

void InteractiveConsole::release_for_run() {
    if (!active_) return;
    active_ = false;
    let_go_of_console();
    write_console(show_and_clear);
    set_wizard_cursor_hidden(false);
    sys::Host& h = sys::host();
    (void)h.set_console_mode(input_, input_mode_);
    if (auto current = h.get_console_mode(output_))
        (void)h.set_console_mode(output_, wizard_output_mode(*current));
}

}  // namespace kd
