// The keys the wizard reacts to, and reading them from the console.
#pragma once

#include <cstdint>
#include <functional>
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

// The keys of the console input handle, as the operator typed them: a key event repeated by the
// console (its repeat count) gives that many keys, and `size_changed`, asked after every input
// record, turns a change of the window's size into Resized (a classic console sends no event
// when only the window changes).
class KeyReader {
  public:
    explicit KeyReader(sys::Handle input, std::function<bool()> size_changed = {})
        : input_(input), size_changed_(std::move(size_changed)) {}
    // Blocks until the next key; a failed read is the error.
    Result<Key> next();

  private:
    sys::Handle input_;
    std::function<bool()> size_changed_;
    std::optional<Key> repeated_;
    std::uint32_t repeats_left_ = 0;
};

}  // namespace kd
