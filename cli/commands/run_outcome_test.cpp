/*
 * Runs a table of outcome codes through the three lookup functions and compares exit status,
 * headline and result line for each. The headline is asked for with the table's own status, so a
 * wrong answer from outcome_status does not spoil the headline check as well.
 */
#include "cli/commands/run_outcome.h"

#include <gtest/gtest.h>

namespace kd {
namespace {

TEST(RunOutcome, EveryCodeWithStatusHeadlineAndResult) {
    struct Case {
        const char* code;
        int status;
        const char* headline;
        const char* result;
    };
    // The headline does not follow from the status alone: status 2 appears with "refused by a
    // safety rule", "not confirmed; nothing written" and "did not finish". Five codes have a
    // written sentence as their result; the others turn hyphens into spaces, so "write-failed"
    // reads "write failed".
    const Case cases[] = {
        {"completed", 0, "finished", "written and verified byte for byte"},
        {"written-unverified", 0, "finished", "written; layout checked, full verification off"},
        {"dry-run", 0, "dry run; nothing written", "plan only; the target was not touched"},
        {"source-unavailable", 1, "did not finish", "source unavailable"},
        {"source-unreadable", 1, "did not finish", "source unreadable"},
        {"source-attach-failed", 1, "did not finish", "source attach failed"},
        {"target-unavailable", 1, "did not finish", "target unavailable"},
        {"failed", 1, "did not finish", "failed"},
        {"no-target", 1, "did not finish", "no target"},
        {"write-failed", 1, "did not finish", "write failed"},
        {"snapshot-lost", 1, "did not finish", "snapshot lost"},
        {"settle-failed", 1, "did not finish", "settle failed"},
        {"finish-failed", 1, "did not finish", "finish failed"},
        {"verify-failed", 1, "did not finish", "verify failed"},
        {"refused", 2, "refused by a safety rule", "refused"},
        {"refused-differencing-image", 2, "refused by a safety rule", "refused differencing image"},
        {"not-confirmed", 2, "not confirmed; nothing written", "not confirmed"},
        {"target-not-prepared", 2, "did not finish", "target not prepared"},
        {"structure-mismatch", 3, "did not finish", "structure mismatch"},
        {"verify-mismatch", 3, "did not finish", "verify mismatch"},
        {"cancelled", 5, "stopped by operator", "stopped part-way; the target is incomplete"},
        {"cancelled-in-hold", 5, "stopped by operator",
         "stopped during cut-over hold; target reflects the last pass, unverified"},
    };
    for (const Case& c : cases) {
        // Names the code in a failure message, since all rows share the same three checks.
        SCOPED_TRACE(c.code);
        EXPECT_EQ(outcome_status(c.code), c.status);
        EXPECT_EQ(outcome_headline(c.code, c.status), c.headline);
        EXPECT_EQ(outcome_result_line(c.code), c.result);
    }
    // "finished" is a headline and not a code, so it must give no status, not a default one.
    EXPECT_EQ(outcome_status("finished"), std::nullopt);
}

}  // namespace
}  // namespace kd
