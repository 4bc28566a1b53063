/*
 * Checks answer normalisation on its own, then confirm_target as a whole against a fake console.
 * The console serves as the host for the length of a test: it feeds the typed text to the reader
 * byte by byte and collects what is written. Most checks go through the fixture's typed() helper,
 * which clears earlier output, supplies one answer and returns the verdict, after which lines()
 * shows what the operator would have seen.
 */
#include "cli/commands/confirm_target.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "cli/console/console_flags.h"
#include "tests/support/test_console_host.h"

namespace kd {
namespace {

// A console on which the operator types `typed` (then Enter, unless nothing is left to read).
class TypingConsole : public test::TestConsoleHost {
  public:
    TypingConsole() : TestConsoleHost(80, 25) {}
    std::string typed;

    // Hands out one byte per call however large the buffer is, so the code that reads a line has
    // to assemble it from several reads.
    Result<std::uint32_t> read_file(sys::Handle h, std::span<std::byte> buffer) override {
        if (h != std_handle(sys::StdHandle::Input) || buffer.empty())
            return fail(win32_error(win32::ERROR_INVALID_HANDLE));
        // A successful read of zero bytes is how the end of input is reported.
        if (typed.empty()) return 0u;
        buffer[0] = static_cast<std::byte>(typed.front());
        typed.erase(0, 1);
        return 1u;
    }
};

class ConfirmTarget : public ::testing::Test {
  protected:
    // scope_ takes ownership of the console; console_ is a plain pointer to the same object and
    // must not be deleted here.
    ConfirmTarget() : scope_(std::unique_ptr<sys::Host>(console_ = new TypingConsole)) {
        // The expected lines below hold the bare prompt, without the escape sequences of the
        // prompt drawn inside a frame.
        set_vt_available(false);
        disk_.number = 3;
        disk_.size_bytes = 1000204886016;  // a "1 TB" disk: 931.5 GiB
        disk_.serial = "WD-WX11A";
    }
    // The lines printed, without their line breaks.
    std::vector<std::string> lines() const {
        // One entry per write rather than per line. The prompt is written without a line break and
        // so forms an entry of its own.
        std::vector<std::string> out;
        for (std::string w : console_->writes()) {
            if (w.ends_with('\n')) w.pop_back();
            out.push_back(w);
        }
        return out;
    }
    bool typed(const std::string& answer) {
        // Clears earlier output so that lines() afterwards covers this attempt alone.
        console_->clear_writes();
        // Enter arrives as carriage return and line feed, as on a Windows console.
        console_->typed = answer + "\r\n";
        return confirm_target(disk_, false, std::nullopt);
    }

    TypingConsole* console_;
    sys::ScopedHost scope_;
    DiskIdentity disk_;
};

TEST(AnswerNormalisation, Forms) {
    // "1 TB" loses only its final b, since terabytes are not a known unit. In "10.05" the zeros
    // are not at the end of the fraction, so they stay.
    const std::pair<const char*, const char*> cases[] = {
        {"931,5 GiB", "931.5"},
        {"931.5gib", "931.5"},
        {"931.50", "931.5"},
        {"1000 GB", "1000"},
        {"932.0", "932"},
        {" 1 000 bytes ", "1000"},
        {"932.", "932"},
        {"512b", "512"},
        {"1 TB", "1t"},
        {"GiB", ""},
        {"  ", ""},
        {"10.05", "10.05"},
    };
    for (const auto& [typed, normalised] : cases)
        EXPECT_EQ(normalise_answer(typed), normalised) << typed;
}

TEST_F(ConfirmTarget, OneTerabyteDiskAnswers) {
    EXPECT_EQ(accepted_answers(disk_.size_bytes),
              (std::vector<std::string>{"931.5", "1000.2", "932", "1000", "1000204886016"}));
    // 1000204886016 / 1073741824 is about 931.51 and 1000204886016 / 1e9 about 1000.20, which
    // gives the decimal and whole-number forms in both units.
    for (const char* answer : {"931.5", "931,5 GiB", "931.5gib", "931.50", " 931.5 ", "1000.2",
                               "1000.2 GB", "932", "932 GiB", "1000", "1000 GB", "1000204886016",
                               "1000204886016 bytes", "wd-wx11a", " WD-WX11A "})
        EXPECT_TRUE(typed(answer)) << answer;
    // "931" is the size cut off rather than rounded, "1 TB" the size on the label, and "WD-WX11" a
    // serial missing its last character; none of them is close enough.
    for (const char* answer : {"931", "931 GiB", "1 TB", "1", "0.9", "931.6", "", "yes", "WD-WX11"})
        EXPECT_FALSE(typed(answer)) << answer;
}

TEST_F(ConfirmTarget, PromptAndRefusalLines) {
    EXPECT_FALSE(typed("931"));
    EXPECT_EQ(lines(),
              (std::vector<std::string>{"", "  disk:3 is 931.5 GiB.",
                                        "  Type that size to confirm the target disk.", "",
                                        "  Confirm disk:3 > ", "That does not identify disk:3."}));
    console_->clear_writes();
    console_->typed = "";  // the input ends before a line
    EXPECT_FALSE(confirm_target(disk_, false, std::nullopt));
    // The prompt is still the last thing written: when input ends, no refusal line follows.
    EXPECT_EQ(lines().back(), "  Confirm disk:3 > ");
}

TEST_F(ConfirmTarget, YesNeedsAMatchingSerial) {
    struct Case {
        std::optional<std::string> given;
        std::optional<std::string> reported;
        bool confirmed;
        const char* line;
    };
    // The last two serials are one character too short and one too long, so neither a prefix nor
    // an extension of the real serial passes.
    const Case cases[] = {
        {std::nullopt, "WD-WX11A", false,
         "--yes requires --target-serial. It is deliberately not enough on its own."},
        {"WD-WX11A", std::nullopt, false,
         "disk:3 reports no serial, so --target-serial cannot be matched against it."},
        {"  wd-wx11a ", "WD-WX11A", true, "--yes accepted: --target-serial matches disk:3."},
        {"WD-WX11", "WD-WX11A", false, "--target-serial does not match disk:3."},
        {"WD-WX11AB", "WD-WX11A", false, "--target-serial does not match disk:3."},
    };
    for (const Case& c : cases) {
        console_->clear_writes();
        disk_.serial = c.reported;
        EXPECT_EQ(confirm_target(disk_, true, c.given), c.confirmed) << c.line;
        // Exactly one message follows the blank line and no prompt appears, so --yes never asks
        // for input.
        EXPECT_EQ(lines(), (std::vector<std::string>{"", c.line}));
    }
}

TEST_F(ConfirmTarget, NoTerminalNoConfirmation) {
    console_->set_console(false);
    // An answer that would be accepted at a console, so the refusal can only come from the missing
    // terminal.
    console_->typed = "931.5\n";
    EXPECT_FALSE(confirm_target(disk_, false, std::nullopt));
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "", "This step needs a terminal so the confirmation can be typed.",
                           "Run it from a console, or use --dry-run to see the plan."}));
}

}  // namespace
}  // namespace kd
