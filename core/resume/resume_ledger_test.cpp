#include "core/resume/resume_ledger.h"

#include <gtest/gtest.h>

namespace kd {
namespace {

ResumeLedger sample() {
    ResumeLedger l;
    l.run = "clone.20270105-010203-77.log";
    l.resumed_from = "clone.20270104-230000-12.log";
    l.options = {"disk:0", "D:\\pc.img", "vhd-fixed", false, "system", 2, true, true, false, true,
                 1 << 20};
    l.source.disk = LedgerDisk{"WX41", 256 << 20, 512, 4096, 0xFEEDFACECAFEBEEFull};
    l.target.file = LedgerFile{"D:\\pc.img", "", 0, 0, 0};
    l.frontier = 48 << 20;
    l.done_bytes = 40 << 20;
    l.total_bytes = 100 << 20;
    l.chunks = {{1 << 20, 8 << 20, 0x1234, ~std::uint64_t{0}}, {9 << 20, 4096, ~std::uint64_t{0}, 7}};
    l.writer = WriterState{};
    l.writer->file_length = 123456;
    l.writer->placed = {{0, 5}, {9, 1}};
    l.writer->entries = {{3, 0x4000000000010200ull}, {7, 1}, {0, ~0ull}};
    l.writer->append_at = 70000;
    return l;
}

TEST(ResumeLedger, ReadsBackWhatItWrote) {
    const ResumeLedger l = sample();
    auto back = parse_ledger(ledger_text(l));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, l);
    ResumeLedger image = l;
    image.source = LedgerEnd{std::nullopt, LedgerFile{"C:\\a b\\x.qcow2", "", 1 << 30, 5000, -3}};
    image.target = LedgerEnd{LedgerDisk{std::nullopt, 1 << 30, 512, 512, 0}, std::nullopt};
    image.writer.reset();
    image.resumed_from.reset();
    back = parse_ledger(ledger_text(image));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, image);
}

// A ledger is a file beside the program that anyone may have changed: every field is checked for
// its kind and its range, and the first problem is named.
TEST(ResumeLedger, AHostileLedgerIsRefusedWithItsProblem) {
    const std::string good = ledger_text(sample());
    const auto with = [&](const std::string& from, const std::string& to) {
        std::string t = good;
        const auto at = t.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return t.replace(at, from.size(), to);
    };
    const struct {
        std::string text, problem;
    } cases[] = {
        {"[]", "it is not a JSON object"},
        {"{\"schema\": 1", "it is not a JSON object"},
        {with("korvadisk-resume/1", "korvadisk-resume/9"),
         "its \"schema\" is not \"korvadisk-resume/1\""},
        {with("\"frontier\": 50331648", "\"frontier\": -1"), "\"frontier\" is not a whole number"},
        {with("\"kind\": \"disk\"", "\"kind\": \"tape\""),
         "source: \"kind\" is neither \"disk\" nor \"file\""},
        {with("\"logical_sector\": 512", "\"logical_sector\": 99999999"),
         "source: \"logical_sector\" is out of range"},
        {with("\"verify\": true", "\"verify\": \"yes\""), "options: \"verify\" is not true or false"},
        {with("8388608,", "0,"), "chunk 0 has an impossible length or place"},
        {with("8388608,", "8388609,"), "chunk 0 has an impossible length or place"},
        {with("[\n   1048576,", "[\n   \"x\","), "chunk 0 is not four whole numbers"},
        {with("\"done_bytes\": 41943040", "\"done_bytes\": 999999999999"),
         "\"done_bytes\" is more than \"total_bytes\""},
        {with("\"file_length\": 123456", "\"file_length\": null"),
         "writer: \"file_length\" is not a whole number"},
        {with("\"entries\": \"", "\"entries\": \"A"),
         "writer: \"entries\" is not a list of stored units"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_ledger(c.text);
        ASSERT_FALSE(parsed) << c.problem;
        EXPECT_EQ(parsed.error(), c.problem);
    }
}

TEST(ResumeLedger, IsNamedAfterItsCloneLog) {
    EXPECT_EQ(ledger_name_for("clone.20270105-010203-77.log"), "clone.20270105-010203-77.resume");
}

}  // namespace
}  // namespace kd
