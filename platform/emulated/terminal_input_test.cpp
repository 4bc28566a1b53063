#include "platform/emulated/terminal_input.h"

#include <gtest/gtest.h>

namespace kd::emulated {
namespace {

constexpr std::uint32_t ctrl = LEFT_CTRL_PRESSED;
constexpr std::uint32_t shift = SHIFT_PRESSED;
constexpr std::uint32_t enhanced = ENHANCED_KEY;

std::vector<KeyStroke> decode_all(std::string_view bytes) {
    TerminalInputDecoder decoder;
    std::vector<KeyStroke> out = decoder.feed(bytes);
    for (const KeyStroke& k : decoder.flush())
        out.push_back(k);
    return out;
}

TEST(TerminalInput, BytesBecomeWindowsKeys) {
    struct Case {
        std::string bytes;
        std::vector<KeyStroke> keys;
    };
    const Case cases[] = {
        {"\x1b[A", {{vk::UP, 0, enhanced}}},
        {"\x1bOB", {{vk::DOWN, 0, enhanced}}},
        {"\x1b[C\x1b[D", {{vk::RIGHT, 0, enhanced}, {vk::LEFT, 0, enhanced}}},
        {"\x1b[1;5C", {{vk::RIGHT, 0, enhanced | ctrl}}},
        {"\x1b[H", {{vk::HOME, 0, enhanced}}},
        {"\x1bOH", {{vk::HOME, 0, enhanced}}},
        {"\x1b[1~", {{vk::HOME, 0, enhanced}}},
        {"\x1b[7~", {{vk::HOME, 0, enhanced}}},
        {"\x1b[F", {{vk::END, 0, enhanced}}},
        {"\x1bOF", {{vk::END, 0, enhanced}}},
        {"\x1b[4~", {{vk::END, 0, enhanced}}},
        {"\x1b[8~", {{vk::END, 0, enhanced}}},
        {"\x1b[5~", {{vk::PRIOR, 0, enhanced}}},
        {"\x1b[6~", {{vk::NEXT, 0, enhanced}}},
        {"\x1b[3~", {{vk::DELETE_KEY, 0, enhanced}}},
        {"\x1bOP", {{vk::F1, 0, 0}}},
        {"\x1b[15~", {{vk::F1 + 4, 0, 0}}},
        {"\x1b[[A", {{vk::F1, 0, 0}}},  // Linux console
        {"\x1b[Z", {{vk::TAB, u'\t', shift}}},
        {"\x1b[I", {}},  // a focus report: no key
        {"\x7f", {{vk::BACK, 0x08, 0}}},
        {"\x08", {{vk::BACK, 0x08, 0}}},
        {"\t", {{vk::TAB, u'\t', 0}}},
        {"\r", {{vk::RETURN, u'\r', 0}}},
        {"\n", {{vk::RETURN, u'\r', 0}}},
        {"\x1b", {{vk::ESCAPE, 0x1B, 0}}},
        {" ", {{vk::SPACE, u' ', 0}}},
        {"q", {{'Q', u'q', 0}}},
        {"Q", {{'Q', u'Q', shift}}},
        {"7", {{'7', u'7', 0}}},
        {"#", {{0, u'#', 0}}},  // never the End key (0x23)
        {"$!(", {{0, u'$', 0}, {0, u'!', 0}, {0, u'(', 0}}},
        {"é", {{0, u'é', 0}}},
        {"─", {{0, u'─', 0}}},
        {"😀", {{0, 0xD83D, 0}, {0, 0xDE00, 0}}},
        {"\x01", {{'A', 0x01, ctrl}}},
        {"\x03", {{'C', 0x03, ctrl}}},
        {"\x1a", {{'Z', 0x1A, ctrl}}},
        {"\x1bx", {{'X', u'x', LEFT_ALT_PRESSED}}},
        {"\x1b\x1b[A", {{vk::ESCAPE, 0x1B, 0}, {vk::UP, 0, enhanced}}},
        {"\xff"
         "a",
         {{'A', u'a', 0}}},  // a byte that starts no character is dropped
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode_all(c.bytes), c.keys) << testing::PrintToString(c.bytes);
    }
}

TEST(TerminalInput, SequencesAndCharactersMaySpanReads) {
    TerminalInputDecoder decoder;
    EXPECT_TRUE(decoder.feed("\x1b").empty());
    EXPECT_TRUE(decoder.pending());
    EXPECT_TRUE(decoder.feed("[").empty());
    EXPECT_EQ(decoder.feed("6~x"),
              (std::vector<KeyStroke>{{vk::NEXT, 0, enhanced}, {'X', u'x', 0}}));
    EXPECT_FALSE(decoder.pending());

    EXPECT_TRUE(decoder.feed("\xc3").empty());
    EXPECT_EQ(decoder.feed("\xa9"), (std::vector<KeyStroke>{{0, u'é', 0}}));
}

TEST(TerminalInput, ALoneEscapeWaitsForTheFlush) {
    TerminalInputDecoder decoder;
    EXPECT_TRUE(decoder.feed("\x1b").empty());
    EXPECT_EQ(decoder.flush(), (std::vector<KeyStroke>{{vk::ESCAPE, 0x1B, 0}}));
    EXPECT_FALSE(decoder.pending());
    // An ESC [ that never completes: Escape, then '[' as an ordinary key.
    EXPECT_TRUE(decoder.feed("\x1b[").empty());
    EXPECT_EQ(decoder.flush(), (std::vector<KeyStroke>{{vk::ESCAPE, 0x1B, 0}, {0, u'[', 0}}));
}

TEST(TerminalInput, KeyRecordsAreDownThenUp) {
    const auto records = key_records({'Q', u'q', shift});
    EXPECT_TRUE(records[0].key_down);
    EXPECT_FALSE(records[1].key_down);
    for (const sys::InputRecord& r : records) {
        EXPECT_EQ(r.kind, sys::InputRecord::Key);
        EXPECT_EQ(r.virtual_key, 'Q');
        EXPECT_EQ(r.unicode_char, u'q');
        EXPECT_EQ(r.control_state, shift);
        EXPECT_EQ(r.repeat_count, 1);
    }
    EXPECT_TRUE(is_ctrl_c({'C', 0x03, ctrl}));
    EXPECT_FALSE(is_ctrl_c({'C', u'c', 0}));
}

}  // namespace
}  // namespace kd::emulated
