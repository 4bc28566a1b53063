// The keys the wizard reacts to, and reading them from the console.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/sys.h"

namespace kd {

struct Key {
    // In this order; the order is also their numbering.
    enum Kind : std::uint8_t {
        Up,
        Down,
        Left,
        Right,
        Enter,
        Escape,
        Space,
        Tab,
        Home,
        End,
        PageUp,
        PageDown,
        Backspace,
        Char,  // carries one printable character
        Resized,
    };
    Kind kind = Enter;
    char32_t character = 0;  // Char only

    bool operator==(const Key&) const = default;
};

// The text form used in the debug trace: the variant name, Char as Char('q').
std::string key_text(const Key& key);

// The key an input record stands for, if any: key-down events by virtual-key code, printable
// characters as Char, a window-size event as Resized.
std::optional<Key> key_from_record(const sys::InputRecord& record);

// Blocks until the next key on the console input handle; a failed read is the error.
Result<Key> read_key(sys::Handle input);

}  // namespace kd
