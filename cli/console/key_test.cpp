/*
 * Tests the mapping from input records to keys, the reader built on it and the text form of a key.
 * Mapping tests pass hand-made records straight to key_from_record. Reader tests queue records on
 * a scripted console and then call next, so the order of the pushes is the order of the expected
 * keys.
 */
#include "cli/console/key.h"

#include <gtest/gtest.h>

#include "tests/support/test_console_host.h"

namespace kd {
namespace {

// The character defaults to 0, which maps to no key, so a test that passes only a virtual-key code
// depends on that code alone.
sys::InputRecord key_down(std::uint16_t vk, char16_t c = 0, bool down = true) {
    sys::InputRecord r;
    r.kind = sys::InputRecord::Key;
    r.key_down = down;
    r.virtual_key = vk;
    r.unicode_char = c;
    return r;
}

TEST(Key, RecordsMapByVirtualKeyThenCharacter) {
    struct Case {
        std::uint16_t vk;
        char16_t c;
        std::optional<Key> key;
    };
    // Enter, Tab, Backspace and Escape carry control characters that would be dropped, and Space a
    // printable one that would become Char, so these rows also show that the virtual-key code is
    // looked at first. 0x9F and 0xA0 stand on either side of the upper limit of the control range.
    const Case cases[] = {
        {8, 8, Key{Key::Backspace}},     {9, 9, Key{Key::Tab}},
        {13, 13, Key{Key::Enter}},       {27, 27, Key{Key::Escape}},
        {32, ' ', Key{Key::Space}},      {33, 0, Key{Key::PageUp}},
        {34, 0, Key{Key::PageDown}},     {35, 0, Key{Key::End}},
        {36, 0, Key{Key::Home}},         {37, 0, Key{Key::Left}},
        {38, 0, Key{Key::Up}},           {39, 0, Key{Key::Right}},
        {40, 0, Key{Key::Down}},         {'Q', 'q', Key{Key::Char, U'q'}},
        {0, '#', Key{Key::Char, U'#'}},  // punctuation without a key code of its own
        {0, u'é', Key{Key::Char, U'é'}}, {'A', 0x01, std::nullopt},  // Ctrl+A
        {0x10, 0, std::nullopt},                                     // Shift alone
        {0x11, 0, std::nullopt},                                     // Ctrl alone
        {0x70, 0, std::nullopt},                                     // F1
        {0, 0x7F, std::nullopt},         {0, 0x9F, std::nullopt},
        {0, 0xA0, Key{Key::Char, 0xA0}}, {0, 0xD83D, std::nullopt},  // a surrogate
    };
    for (const Case& c : cases) {
        EXPECT_EQ(key_from_record(key_down(c.vk, c.c)), c.key) << c.vk << " " << int(c.c);
    }
}

TEST(Key, KeyUpAndOtherEventsAreIgnoredButResizeIsAKey) {
    // The same code with the key down gives Up, so only the released state makes the difference
    // here.
    EXPECT_EQ(key_from_record(key_down(38, 0, false)), std::nullopt);
    sys::InputRecord mouse;
    mouse.kind = sys::InputRecord::Mouse;
    EXPECT_EQ(key_from_record(mouse), std::nullopt);
    sys::InputRecord focus;
    focus.kind = sys::InputRecord::Focus;
    EXPECT_EQ(key_from_record(focus), std::nullopt);
    sys::InputRecord resize;
    resize.kind = sys::InputRecord::WindowBufferSize;
    EXPECT_EQ(key_from_record(resize), Key{Key::Resized});
}

TEST(Key, ReadKeySkipsRecordsWithoutAKeyAndReportsAFailedRead) {
    test::ScopedTestConsole console(80, 25);
    // The first next call reads past this record and returns the Down that follows it.
    console->push_key('A', 0x01);  // Ctrl+A: nothing
    console->push_key(40);
    console->push_resize(100, 30);
    console->push_key('Z', 'z');
    const sys::Handle in = sys::host().std_handle(sys::StdHandle::Input);
    KeyReader keys(in);
    EXPECT_EQ(keys.next(), Key{Key::Down});
    EXPECT_EQ(keys.next(), Key{Key::Resized});
    EXPECT_EQ(keys.next(), (Key{Key::Char, U'z'}));
    // The queue is empty by now, so the read itself fails and next passes its error on instead of
    // waiting.
    auto none = keys.next();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().win32_code(), win32::ERROR_BROKEN_PIPE);
}

// A held key arrives as one event with a repeat count: each repeat is a key. A window-only
// resize sends no event, so the reader notices the size on the next record of any kind.
TEST(Key, RepeatCountsAreKeysAndAWindowOnlyResizeIsNoticed) {
    test::ScopedTestConsole console(80, 25);
    sys::InputRecord held;
    held.kind = sys::InputRecord::Key;
    held.key_down = true;
    held.virtual_key = 40;
    held.repeat_count = 3;
    console->push_input(held);
    sys::InputRecord focus;
    focus.kind = sys::InputRecord::Focus;
    console->push_input(focus);
    bool resized = false;
    KeyReader keys(sys::host().std_handle(sys::StdHandle::Input), [&] { return resized; });
    // The first call reads the record, and the other two are served from the stored count, so the
    // focus record is still queued afterwards.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(keys.next(), Key{Key::Down}) << i;
    // The lambda holds the flag by reference, so the change reaches the reader. The next call
    // reads the focus record, finds no key in it, asks the lambda and returns Resized.
    resized = true;
    EXPECT_EQ(keys.next(), Key{Key::Resized});
}

TEST(Key, TextFormIsTheVariantName) {
    EXPECT_EQ(key_text(Key{Key::Up}), "Up");
    EXPECT_EQ(key_text(Key{Key::PageDown}), "PageDown");
    EXPECT_EQ(key_text(Key{Key::Resized}), "Resized");
    EXPECT_EQ(key_text(Key{Key::Char, U'q'}), "Char('q')");
    EXPECT_EQ(key_text(Key{Key::Char, U'é'}), "Char('é')");
}

}  // namespace
}  // namespace kd
