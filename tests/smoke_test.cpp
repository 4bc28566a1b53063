/*
 * Pins down how an error is worded and how Win32 codes turn into HRESULTs.
 */
#include <gtest/gtest.h>

#include "platform/result.h"

TEST(Error, MessageShowsTextAndCode) {
    EXPECT_EQ((kd::Error{0x80070005, "Access is denied."}.message()), "Access is denied. (0x80070005)");
    EXPECT_EQ((kd::Error{0x80070005, ""}.message()), "0x80070005");
    EXPECT_EQ(kd::hresult_from_win32(5), 0x80070005u);
    // Just the low 16 bits are kept, 0x2345, under 0x80070000.
    EXPECT_EQ(kd::hresult_from_win32(0x12345), 0x80072345u);
    EXPECT_EQ(kd::hresult_from_win32(0), 0u);
    // A code with the top bit set passes unchanged.
    EXPECT_EQ(kd::hresult_from_win32(0x80004005), 0x80004005u);
}
