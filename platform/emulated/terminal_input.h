// Turning the bytes a terminal sends for key presses into the key events a Windows console
// delivers: virtual-key code, UTF-16 character and modifier state.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sys.h"

namespace kd::emulated {

// Modifier bits of a key event's control state.
inline constexpr std::uint32_t RIGHT_ALT_PRESSED = 0x1;
inline constexpr std::uint32_t LEFT_ALT_PRESSED = 0x2;
inline constexpr std::uint32_t RIGHT_CTRL_PRESSED = 0x4;
inline constexpr std::uint32_t LEFT_CTRL_PRESSED = 0x8;
inline constexpr std::uint32_t SHIFT_PRESSED = 0x10;
inline constexpr std::uint32_t ENHANCED_KEY = 0x100;

// Virtual-key codes of the keys a terminal can report.
namespace vk {
inline constexpr std::uint16_t BACK = 0x08, TAB = 0x09, RETURN = 0x0D, ESCAPE = 0x1B, SPACE = 0x20,
                               PRIOR = 0x21, NEXT = 0x22, END = 0x23, HOME = 0x24, LEFT = 0x25,
                               UP = 0x26, RIGHT = 0x27, DOWN = 0x28, INSERT = 0x2D,
                               DELETE_KEY = 0x2E, F1 = 0x70, OEM_MINUS = 0xBD, OEM_5 = 0xDC,
                               OEM_6 = 0xDD;
}  // namespace vk

// One key press: what the key-down and key-up records carry.
struct KeyStroke {
    std::uint16_t virtual_key = 0;
    char16_t unicode_char = 0;
    std::uint32_t control_state = 0;
    bool operator==(const KeyStroke&) const = default;
};

// Whether a stroke is Ctrl+C, which processed input hands to the control handlers.
bool is_ctrl_c(const KeyStroke& stroke);

// The key-down and key-up records of a stroke.
std::array<sys::InputRecord, 2> key_records(const KeyStroke& stroke);

class TerminalInputDecoder {
  public:
    // Decodes the bytes that complete key presses; a started escape sequence or UTF-8
    // character is held for the next call.
    std::vector<KeyStroke> feed(std::string_view bytes);
    // Whether bytes are held. A lone ESC stays held until `flush`: the caller waits a short
    // while for the rest of a sequence and flushes when none comes.
    bool pending() const { return !held_.empty(); }
    // Ends what is held: ESC becomes the Escape key and the bytes after it ordinary keys.
    std::vector<KeyStroke> flush();

  private:
    enum class Step { Done, Incomplete };
    // Decodes one key press (or one ignored sequence) at the front of `held_`.
    Step decode_one(std::vector<KeyStroke>& out, bool at_end);

    std::string held_;
};

}  // namespace kd::emulated
