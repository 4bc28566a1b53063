/*
 * Checks which paths are recognised as literal or device paths and which ones long_path_form
 * rewrites. Tables of narrow strings cover the prefixes, a pair of paths one unit apart covers the
 * threshold, and a UTF-16 case covers wide characters.
 */
#include "platform/win32/long_path.h"

#include <gtest/gtest.h>

#include <string>

namespace kd::win32 {
namespace {

// The tail alone reaches the threshold, so a path with any prefix before it counts as long.
std::string long_tail() {
    return std::string(long_path_threshold, 'x');
}

TEST(LongPath, LiteralAndDevicePathsAreRecognised) {
    struct Case {
        std::string path;
        bool literal;
    };
    // The server path fails because its fourth character is a letter and not a separator; the last
    // case has three characters, below the minimum of four.
    const Case cases[] = {
        {R"(\\.\PhysicalDrive0)", true},
        {R"(\\?\Volume{0b5c3f2e-1111-2222-3333-444455556666}\)", true},
        {R"(\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy3)", true},
        {R"(\\?\C:\images\disk.vhdx)", true},
        {R"(//./PhysicalDrive1)", true},
        {R"(\??\C:\x)", true},
        {R"(\\server\share\disk.img)", false},
        {R"(C:\images\disk.img)", false},
        {R"(disk.img)", false},
        {R"(\\?)", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_literal_or_device_path<char>(c.path), c.literal) << c.path;
    }
}

TEST(LongPath, OnlyLongAbsolutePathsTakeTheLiteralForm) {
    struct Case {
        std::string full_path;
        std::string expected;
    };
    const std::string tail = long_tail();
    const Case cases[] = {
        {R"(C:\short\disk.img)", R"(C:\short\disk.img)"},
        {R"(\\server\share\short.img)", R"(\\server\share\short.img)"},
        {"C:\\" + tail, "\\\\?\\C:\\" + tail},
        {"\\\\server\\share\\" + tail, "\\\\?\\UNC\\server\\share\\" + tail},
        {"\\\\.\\" + tail, "\\\\.\\" + tail},
        {"\\\\?\\C:\\" + tail, "\\\\?\\C:\\" + tail},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(long_path_form<char>(c.full_path), c.expected) << c.full_path;
    }
    // The threshold is the first length that is long.
    const std::string at = "C:\\" + std::string(long_path_threshold - 3, 'y');
    // One path has 3 + 245 = 248 units and the other 247, which pins the comparison as strictly
    // less than.
    const std::string below = at.substr(0, at.size() - 1);
    EXPECT_EQ(long_path_form<char>(below), below);
    EXPECT_EQ(long_path_form<char>(at), "\\\\?\\" + at);
}

TEST(LongPath, WorksOnWideTexts) {
    // The non-ASCII letter shows that the path itself is copied unit by unit; only the added
    // prefix is widened from ASCII.
    const std::u16string full = u"C:\\" + std::u16string(long_path_threshold, u'ä');
    EXPECT_EQ(long_path_form<char16_t>(full), u"\\\\?\\" + full);
}

}  // namespace
}  // namespace kd::win32
