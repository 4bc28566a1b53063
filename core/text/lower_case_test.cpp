#include "core/text/lower_case.h"

#include <gtest/gtest.h>

namespace kd {
namespace {

TEST(LowerCase, LettersOfEveryScriptInPathsAndNothingElse) {
    const std::pair<const char*, const char*> cases[] = {
        {"C:\\Program Files\\", "c:\\program files\\"},
        {"ÀÉÎÕÜ×Þ", "àéîõü×þ"},  // the multiplication sign is not a letter
        {"ĀĞŁŸŽ", "āğłÿž"},
        {"ΑΩΆΏ", "αωάώ"},
        {"ЁЖЯ", "ёжя"},
        {"ԱՖ", "աֆ"},
        {"ＡＺ", "ａｚ"},
        {"已经 ß ✓", "已经 ß ✓"},
        {"bad \xC3 byte \xFF", "bad \xC3 byte \xFF"},  // kept as it is
    };
    for (const auto& [text, lower] : cases)
        EXPECT_EQ(lower_case(text), lower) << text;
}

}  // namespace
}  // namespace kd
