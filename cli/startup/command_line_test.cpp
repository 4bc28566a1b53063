#include "cli/startup/command_line.h"

#include <gtest/gtest.h>

#include "cli/commands/clone_request.h"
#include "cli/startup/help_texts.h"

namespace kd {
namespace {

std::vector<std::string> argv_of(std::initializer_list<const char*> words) {
    std::vector<std::string> v{"Korvadisk"};
    for (const char* w : words) v.emplace_back(w);
    return v;
}

Cli parse_ok(std::initializer_list<const char*> words, std::optional<std::string> env = {}) {
    ParseOutcome o = parse_command_line(argv_of(words), env);
    if (auto* e = std::get_if<CliExit>(&o)) {
        ADD_FAILURE() << "rejected: " << e->err;
        return {};
    }
    return std::get<Cli>(o);
}

CliExit parse_exit(std::initializer_list<const char*> words) {
    ParseOutcome o = parse_command_line(argv_of(words), std::nullopt);
    if (auto* e = std::get_if<CliExit>(&o)) return *e;
    ADD_FAILURE() << "accepted";
    return {};
}

CloneCommand clone_of(const Cli& cli) { return std::get<CloneCommand>(*cli.command); }

TEST(CommandLine, NoArgumentsMeansInteractive) {
    Cli cli = parse_ok({});
    EXPECT_FALSE(cli.command.has_value());
    EXPECT_FALSE(cli.debug_log);
}

TEST(CommandLine, DebugLogFromFlagInEitherPlaceOrEnvironment) {
    EXPECT_TRUE(parse_ok({"--debug-log", "list"}).debug_log);
    EXPECT_TRUE(parse_ok({"clone", "--debug-log", "--from", "disk:1", "--to", "x.vhdx"}).debug_log);
    EXPECT_TRUE(parse_ok({"list"}, "1").debug_log);
    EXPECT_TRUE(parse_ok({"list"}, "yes").debug_log);
    EXPECT_FALSE(parse_ok({"list"}, "0").debug_log);
    EXPECT_FALSE(parse_ok({"list"}, "false").debug_log);
    EXPECT_FALSE(parse_ok({"list"}, "").debug_log);
}

TEST(CommandLine, InspectAndBrowseValues) {
    auto inspect = std::get<InspectCommand>(*parse_ok({"inspect", "\\\\srv\\img\\a.vhdx"}).command);
    EXPECT_EQ(inspect.image, "\\\\srv\\img\\a.vhdx");
    EXPECT_FALSE(inspect.partitions);
    EXPECT_TRUE(std::get<InspectCommand>(*parse_ok({"inspect", "a.vhd", "--partitions"}).command).partitions);

    auto browse = std::get<BrowseCommand>(*parse_ok({"browse", "nas"}).command);
    EXPECT_EQ(browse.host, "nas");
    EXPECT_TRUE(browse.shares.empty());
    EXPECT_EQ(browse.depth, 4u);

    browse = std::get<BrowseCommand>(
        *parse_ok({"browse", "nas", "--share", "a", "--share", "b", "--depth", "+12"}).command);
    EXPECT_EQ(browse.shares, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(browse.depth, 12u);
    EXPECT_EQ(std::get<BrowseCommand>(*parse_ok({"browse", "nas", "--depth", "18446744073709551615"}).command).depth,
              18446744073709551615ull);
}

TEST(CommandLine, CloneDefaultsAndValues) {
    CloneCommand c = clone_of(parse_ok({"clone", "--from", "disk:0", "--to", "D:\\x.vhdx"}));
    EXPECT_EQ(c.from, "disk:0");
    EXPECT_EQ(c.to, "D:\\x.vhdx");
    EXPECT_FALSE(c.format.has_value());
    EXPECT_FALSE(c.target_serial.has_value());
    EXPECT_EQ(c.delta, 0u);
    EXPECT_EQ(c.exclude, "system,shadow");

    c = clone_of(parse_ok({"clone", "--from", "a", "--to", "b", "--format", "vmdk-flat",
                           "--target-serial", "", "--delta", "4294967295", "--exclude", "none",
                           "--yes", "--dry-run"}));
    EXPECT_EQ(c.format, FormatOverride::VmdkFlat);
    EXPECT_EQ(c.target_serial, std::optional<std::string>(""));
    EXPECT_EQ(c.delta, 4294967295u);
    EXPECT_EQ(c.exclude, "none");
    EXPECT_TRUE(c.yes);
    EXPECT_TRUE(c.dry_run);
    EXPECT_EQ(clone_of(parse_ok({"clone", "--from", "a", "--to", "b", "--format", "vhd-fixed"})).format,
              FormatOverride::VhdFixed);
}

TEST(CommandLine, RejectedCommandLinesEndWithStatusTwo) {
    const std::vector<std::vector<const char*>> rejected = {
        {"frobnicate"},
        {"--bogus"},
        {"list", "--partitions"},
        {"inspect"},
        {"browse"},
        {"clone", "--to", "b"},
        {"clone", "--from", "a"},
        {"clone", "--from", "a", "--to", "b", "--format", "vhd"},
        {"clone", "--from", "a", "--to", "b", "--from", "c"},
        {"clone", "--from", "a", "--to", "b", "--delta", "-1"},
        {"clone", "--from", "a", "--to", "b", "--delta", "4294967296"},
        {"clone", "--from", "a", "--to", "b", "--delta", "0x10"},
        {"clone", "--from", "a", "--to", "b", "--exclude", "a", "--exclude", "b"},
        {"browse", "h", "--depth", "+"},
        {"browse", "h", "--depth", ""},
        {"browse", "h", "--depth", "18446744073709551616"},
        {"clone", "-f", "a", "--to", "b"},
    };
    for (const auto& words : rejected) {
        std::vector<std::string> args{"Korvadisk"};
        args.insert(args.end(), words.begin(), words.end());
        ParseOutcome o = parse_command_line(args, std::nullopt);
        ASSERT_TRUE(std::holds_alternative<CliExit>(o)) << words.back();
        const CliExit& e = std::get<CliExit>(o);
        EXPECT_EQ(e.status, 2) << words.back();
        EXPECT_TRUE(e.out.empty()) << words.back();
        EXPECT_EQ(e.err.rfind("error: ", 0), 0u) << e.err;
    }
}

TEST(CommandLine, HelpAndVersionEndWithStatusZero) {
    CliExit version = parse_exit({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(version.out.starts_with("Korvadisk 0.99.4.153-g")) << version.out;

    CliExit brief = parse_exit({"-h"});
    EXPECT_EQ(brief.status, 0);
    EXPECT_NE(brief.out.find("Portable Windows disk cloning and imaging utility."), std::string::npos);
    EXPECT_NE(brief.out.find("Run with no arguments to open the interactive interface."),
              std::string::npos);
    EXPECT_NE(brief.out.find("Write a step-by-step trace beside the exe, from the first moment\n"),
              std::string::npos);
    EXPECT_EQ(brief.out.find("Never contains disk contents."), std::string::npos);

    CliExit full = parse_exit({"--help"});
    EXPECT_NE(full.out.find("Never contains disk contents."), std::string::npos);
    // Subcommands are always summarised by their short help.
    EXPECT_NE(full.out.find("Show every physical disk with its full identity card\n"), std::string::npos);

    CliExit clone_full = parse_exit({"clone", "--help"});
    EXPECT_NE(clone_full.out.find("vhd-fixed: Fixed-size VHD. The only format Azure accepts"),
              std::string::npos);
    EXPECT_NE(clone_full.out.find("vmdk-flat: Flat VMDK: a descriptor beside its data, for an ESXi datastore"),
              std::string::npos);
    EXPECT_NE(clone_full.out.find("Use --dry-run first."), std::string::npos);
}

TEST(HelpTexts, ShortHelpIsFirstParagraphWithoutFullStop) {
    EXPECT_EQ(help::short_help("One. Two.\n\nThree."), "One. Two");
    EXPECT_EQ(help::short_help("No stop"), "No stop");
    EXPECT_EQ(help::short_help(help::clone_no_verify),
              "Skip reading the clone back to compare it with the source");
}

TEST(CloneRequest, BuiltFromCloneArguments) {
    struct Case {
        std::vector<const char*> extra;
        std::uint32_t passes;
        bool hold;
    };
    const Case cases[] = {
        {{}, 0, false},
        {{"--delta-hold"}, 5, true},
        {{"--delta-hold", "--delta", "0"}, 5, true},
        {{"--delta-hold", "--delta", "3"}, 3, true},
        {{"--delta", "7"}, 7, false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"Korvadisk", "clone", "--from", "disk:2", "--to", "disk:3"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        auto cli = std::get<Cli>(parse_command_line(args, std::nullopt));
        auto r = build_clone_request(std::get<CloneCommand>(*cli.command));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->delta_passes, c.passes);
        EXPECT_EQ(r->hold, c.hold);
        EXPECT_TRUE(r->verify);
        EXPECT_TRUE(r->override_flags.empty());
    }

    auto cli = parse_ok({"clone", "--from", "disk:2", "--to", "disk:3", "--allow-file-backed",
                         "--no-verify", "--allow-sector-change", "--allow-removable", "--read-back",
                         "--online-after", "--yes", "--target-serial", "S1"});
    auto r = build_clone_request(clone_of(cli));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->override_flags, (std::vector<std::string>{"--allow-sector-change", "--allow-removable",
                                                           "--allow-file-backed"}));
    EXPECT_FALSE(r->verify);
    EXPECT_TRUE(r->read_back);
    EXPECT_TRUE(r->online_after);
    EXPECT_TRUE(r->yes);
    EXPECT_EQ(r->target_serial, std::optional<std::string>("S1"));
    EXPECT_EQ(r->source, "disk:2");
    EXPECT_EQ(r->target, "disk:3");
    EXPECT_EQ(r->exclusions.text(), "system, shadow");
}

// Compression needs a writer that compresses: a .qcow2 with --compress, or --format vmdk-stream
// (which compresses with or without the flag). Anything else is refused before the review.
TEST(CloneRequest, CompressionOnlyWhereAWriterCompresses) {
    struct Case {
        std::vector<const char*> words;
        bool accepted;
        bool compress;
    };
    const Case cases[] = {
        {{"--to", "E:\\a.qcow2", "--compress"}, true, true},
        {{"--to", "E:\\a.QCOW2", "--compress"}, true, true},
        {{"--to", "E:\\a.vmdk", "--format", "vmdk-stream"}, true, true},
        {{"--to", "E:\\a.vmdk", "--format", "vmdk-stream", "--compress"}, true, true},
        {{"--to", "E:\\a.qcow2"}, true, false},
        {{"--to", "E:\\a.vmdk", "--compress"}, false, false},
        {{"--to", "E:\\a.vmdk", "--format", "vmdk-flat", "--compress"}, false, false},
        {{"--to", "E:\\a.vhdx", "--compress"}, false, false},
        {{"--to", "E:\\a.img", "--compress"}, false, false},
        {{"--to", "disk:3", "--compress"}, false, false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"Korvadisk", "clone", "--from", "disk:2"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        SCOPED_TRACE(args[5]);
        auto r = build_clone_request(clone_of(std::get<Cli>(parse_command_line(args, std::nullopt))));
        ASSERT_EQ(r.has_value(), c.accepted);
        if (r) {
            EXPECT_EQ(r->compress, c.compress);
        } else {
            EXPECT_EQ(r.error().message(),
                      "--compress applies to a .qcow2 image target; for a compressed VMDK use "
                      "--format vmdk-stream.");
        }
    }
    EXPECT_EQ(clone_of(parse_ok({"clone", "--from", "a", "--to", "b", "--format", "vmdk-stream"}))
                  .format,
              FormatOverride::VmdkStream);
    EXPECT_NE(parse_exit({"clone", "--help"})
                  .out.find("vmdk-stream: streamOptimized VMDK: compressed, for OVA packages"),
              std::string::npos);
}

}  // namespace
}  // namespace kd
