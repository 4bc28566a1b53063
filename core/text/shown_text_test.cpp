#include "core/text/shown_text.h"

#include <gtest/gtest.h>

namespace kd {
namespace {

TEST(ShownText, ControlCharactersAndBrokenBytesAreEscapedTheRestIsKept) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"base.vmdk", "base.vmdk"},
        {"C:\\VMs\\Базовый диск.vmdk", "C:\\VMs\\Базовый диск.vmdk"},
        {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},             // a title-setting sequence
        {"\x1b[2J\x1b[31mred", "\\x1b[2J\\x1b[31mred"},         // clear screen, colour
        {"line\r\nbreak\ttab", "line\\x0d\\x0abreak\\x09tab"},  // no forged output lines
        {std::string_view("nul\0end", 7), "nul\\x00end"},
        {"del\x7f", "del\\x7f"},
        {"\xC2\x9B"
         "31m",
         "\\u009b31m"},  // the one-character CSI
        {"\xC2\x85", "\\u0085"},
        {"bad \xFF\xC3 end", "bad \\xff\\xc3 end"},  // not UTF-8
        {"\xE0\x80\x80", "\\xe0\\x80\\x80"},         // overlong
        {"\xED\xA0\x80", "\\xed\\xa0\\x80"},         // a surrogate
        {"✓ 已经 \xF0\x9F\x92\xBE", "✓ 已经 \xF0\x9F\x92\xBE"},
        // A right-to-left override makes "report\u202Egpj.exe" read as "reportexe.jpg".
        {"report\u202Egpj.exe", "report\\u202egpj.exe"},
        {"\u2066iso\u2069 \u200Fmark", "\\u2066iso\\u2069 \\u200fmark"},
    };
    for (const auto& [text, shown] : cases)
        EXPECT_EQ(shown_text(text), shown) << shown;
}

}  // namespace
}  // namespace kd
