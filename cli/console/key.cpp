/*
 * Turns console input records into keys and gives them a text form for the trace. KeyReader::next
 * reads one record after another until key_from_record finds a key in it, and hands out the
 * repeats of a held key on later calls before it reads again.
 */
#include "cli/console/key.h"

#include <fmt/format.h>

#include <array>

#include "cli/console/text.h"

namespace kd {

std::string key_text(const Key& key) {
    static constexpr std::array<const char*, 15> names = {
        "Up",   "Down", "Left",   "Right",    "Enter",     "Escape", "Space",  "Tab",
        "Home", "End",  "PageUp", "PageDown", "Backspace", "Char",   "Resized"};
    // Char is answered before the table is reached, so its entry there only keeps Resized at its
    // index. The table must follow the order of Key::Kind.
    if (key.kind == Key::Char) return fmt::format("Char('{}')", utf8(key.character));
    return names[key.kind];
}

std::optional<Key> key_from_record(const sys::InputRecord& record) {
    if (record.kind == sys::InputRecord::WindowBufferSize) return Key{Key::Resized};
    if (record.kind != sys::InputRecord::Key || !record.key_down) return std::nullopt;
    switch (record.virtual_key) {
        case 8:
            return Key{Key::Backspace};
        case 9:
            return Key{Key::Tab};
        case 13:
            return Key{Key::Enter};
        case 27:
            return Key{Key::Escape};
        case 32:
            return Key{Key::Space};
        case 33:
            return Key{Key::PageUp};
        case 34:
            return Key{Key::PageDown};
        case 35:
            return Key{Key::End};
        case 36:
            return Key{Key::Home};
        case 37:
            return Key{Key::Left};
        case 38:
            return Key{Key::Up};
        case 39:
            return Key{Key::Right};
        case 40:
            return Key{Key::Down};
        default:
            break;
    }
    const char16_t c = record.unicode_char;
    const bool surrogate = c >= 0xD800 && c <= 0xDFFF;
    // Half of a surrogate pair is no character by itself, and control characters are not
    // printable: Ctrl+A arrives as 1 and is dropped, while 0xA0 passes.
    if (surrogate || c < 32 || (c >= 127 && c <= 159)) return std::nullopt;
    return Key{Key::Char, c};
}

Result<Key> KeyReader::next() {
    if (repeats_left_ > 0) {
        --repeats_left_;
        return *repeated_;
    }
    for (;;) {
        auto record = sys::host().read_console_input(input_);
        if (!record) return fail(record.error());
        auto key = key_from_record(*record);
        if (key && key->kind != Key::Resized && record->repeat_count > 1) {
            // A count of 3 returns one key now and leaves two for later calls.
            repeated_ = key;
            repeats_left_ = record->repeat_count - 1u;
        }
        if (key) return *key;
        if (size_changed_ && size_changed_()) return Key{Key::Resized};
    }
}

}  // namespace kd
