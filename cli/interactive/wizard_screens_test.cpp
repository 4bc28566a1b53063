// The wizard's screens as a model: keys move between screens as the operator expects, and every
// screen is drawn as exactly the window's rows, each exactly as wide as the frame allows.
#include "cli/interactive/wizard_screens.h"

#include <gtest/gtest.h>

#include <functional>
#include "platform/sys.h"
#include <fmt/format.h>
#include <algorithm>

#include "cli/console/text.h"
#include "cli/interactive/wizard_choice.h"
#include "cli/interactive/wizard_options.h"
#include "core/diag/size_text.h"

namespace kd {
namespace {

DiskIdentity disk(std::uint32_t number, std::uint64_t size, std::string model) {
    DiskIdentity d;
    d.number = number;
    d.size_bytes = size;
    d.model = std::move(model);
    return d;
}

VolumeInfo volume(std::uint32_t disk_number, std::string mount, std::uint64_t total,
                  std::uint64_t free) {
    VolumeInfo v;
    if (!mount.empty()) v.mount_points = {std::move(mount)};
    v.space = VolumeSpace{total, free};
    v.extents = {{disk_number, 1 << 20, total}};
    return v;
}

// Disk 0 holds the system (C:), disk 1 a data volume (D:), disk 2 is empty.
WizardFacts machine() {
    WizardFacts f;
    f.disks = {disk(0, 512ull << 30, "Nimbus NV2"), disk(1, 1ull << 40, "Corsa HD 1000"),
               disk(2, 2ull << 40, "Corsa HD 2000")};
    f.volumes = {volume(0, "C:\\", 100ull << 30, 50ull << 30),
                 volume(1, "D:\\", 900ull << 30, 100ull << 30)};
    f.hosts.system = {0};
    f.hosts.executable = std::vector<std::uint32_t>{0};
    f.banner = "Korvadisk v0.99.4.153-gabcdef0";
    f.build_date = "2026-12-01 10:00 UTC";
    return f;
}

struct Wizard {
    WizardFacts facts = machine();
    WizardState state = initial_state(facts);
    std::optional<TargetObjection> objection;
    WizardServices services{[this](const WizardEndpoint&, std::size_t) { return objection; },
                            nullptr};

    WizardStep press(Key key) { return handle_wizard_key(state, key, facts, services); }
    WizardStep press(Key::Kind kind) { return press(Key{kind}); }
    WizardStep type(char32_t c) { return press(Key{Key::Char, c}); }
    std::vector<std::string> draw(int w = 100, int h = 40) const {
        return render_wizard(state, facts, w, h);
    }
};

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines)
        out += l + "\n";
    return out;
}

TEST(WizardKeys, TheTargetStartsOnTheFirstDiskWithoutMountedVolumes) {
    Wizard w;
    EXPECT_EQ(w.state.target.disk, 2u);
    EXPECT_EQ(w.state.screen, WizardScreen::Source);
    EXPECT_EQ(w.state.source.disk, 0u);
}

TEST(WizardKeys, EnteringTargetSelectsAWritableDiskThatIsNotTheSource) {
    struct Case {
        const char* what;
        std::size_t source_row;
        std::optional<std::size_t> chosen_target;  // nothing: an image target
        std::size_t expected;
    };
    const Case cases[] = {
        {"the chosen target disk", 0, 2, 2},
        {"the chosen target is the new source: the first unprotected disk", 2, 2, 1},
        {"an image target: the first unprotected disk", 0, std::nullopt, 1},
        {"the first unprotected disk is the source: the image entry", 1, std::nullopt, 3},
    };
    for (const Case& c : cases) {
        Wizard w;
        if (c.chosen_target)
            w.state.target = WizardEndpoint::of_disk(*c.chosen_target);
        else
            w.state.target = {std::nullopt, "D:\\x.qcow2", "QCOW2 - a new file"};
        w.state.selection = c.source_row;
        w.press(Key::Enter);
        EXPECT_EQ(w.state.screen, WizardScreen::Target) << c.what;
        EXPECT_EQ(w.state.selection, c.expected) << c.what;
    }
}

TEST(WizardKeys, EveryDiskProtectedLeavesTheTargetOnTheImageEntry) {
    Wizard w;
    w.facts.hosts.system = {0, 1, 2};
    w.state.target = {std::nullopt, "D:\\x.qcow2", "QCOW2 - a new file"};
    w.press(Key::Enter);
    EXPECT_EQ(w.state.selection, 3u);
}

TEST(WizardKeys, SelectionIsClampedToTheRowsOfEachScreen) {
    Wizard w;
    w.press(Key::Up);
    EXPECT_EQ(w.state.selection, 0u);
    for (int i = 0; i < 10; ++i)
        w.press(Key::Down);
    EXPECT_EQ(w.state.selection, 3u);  // three disks and the image entry
    w.state = initial_state(w.facts);
    w.press(Key::Enter);    // source disk 0
    w.state.selection = 3;  // the image entry
    w.press(Key::Enter);
    ASSERT_EQ(w.state.screen, WizardScreen::TargetFormat);
    EXPECT_EQ(w.state.selection, 5u);  // QCOW2, the format at start
    for (int i = 0; i < 20; ++i)
        w.press(Key::Down);
    EXPECT_EQ(w.state.selection, 10u);  // nine formats and two compressed kinds
}

TEST(WizardKeys, EscapeWalksBackOneScreenAndQuitsFromSource) {
    Wizard w;
    w.press(Key::Down);
    w.press(Key::Enter);  // source disk 1; the target's selection on disk 2
    w.press(Key::Enter);
    ASSERT_EQ(w.state.screen, WizardScreen::Options);
    w.press(Key::Down);
    w.press(Key::Enter);
    ASSERT_EQ(w.state.screen, WizardScreen::Review);
    EXPECT_EQ(w.press(Key::Escape), WizardStep::Continue);
    EXPECT_EQ(w.state.screen, WizardScreen::Options);
    EXPECT_EQ(w.state.selection, 0u);
    w.press(Key::Escape);
    EXPECT_EQ(w.state.screen, WizardScreen::Target);
    EXPECT_EQ(w.state.selection, 2u);  // on the chosen target
    w.press(Key::Escape);
    EXPECT_EQ(w.state.screen, WizardScreen::Source);
    EXPECT_EQ(w.state.selection, 1u);  // on the chosen source
    EXPECT_EQ(w.press(Key::Escape), WizardStep::Quit);
}

TEST(WizardKeys, QuitKeysQuitOnEveryListScreen) {
    for (WizardScreen screen :
         {WizardScreen::Source, WizardScreen::Target, WizardScreen::TargetFormat,
          WizardScreen::Options, WizardScreen::Review})
        for (char32_t c : {U'q', U'Q'}) {
            Wizard w;
            w.state.screen = screen;
            EXPECT_EQ(w.type(c), WizardStep::Quit) << screen_name(screen);
        }
}

TEST(WizardKeys, HelpOpenedOnReviewClosesBackToReview) {
    for (Key close : {Key{Key::Escape}, Key{Key::Enter}, Key{Key::Char, U'q'}}) {
        Wizard w;
        w.state.screen = WizardScreen::Review;
        w.type(U'?');
        ASSERT_TRUE(w.state.help_shown);
        w.press(Key::Down);
        EXPECT_EQ(w.press(close), WizardStep::Continue);
        EXPECT_FALSE(w.state.help_shown);
        EXPECT_EQ(w.state.help_offset, 0u);
        EXPECT_EQ(w.state.screen, WizardScreen::Review);
    }
}

TEST(WizardKeys, HelpScrollsNoFurtherThanItsLastLine) {
    Wizard w;
    w.state.width = 40;
    w.state.height = 10;  // six body rows
    w.type(U'h');
    const std::size_t limit = help_offset_limit(40, 10);
    ASSERT_GT(limit, 1u);
    const auto body = [&] {
        auto lines = w.draw(40, 10);
        return std::vector<std::string>(lines.begin() + 1, lines.begin() + 7);
    };
    EXPECT_NE(body().back().find("Down/PgDn for more   ("), std::string::npos);
    w.press(Key::Down);
    EXPECT_NE(body().front().find("  Up/PgUp to go back"), std::string::npos);
    for (int i = 0; i < 5; ++i)
        w.press(Key::PageDown);
    EXPECT_EQ(w.state.help_offset, limit);
    EXPECT_NE(body().back().find("help."), std::string::npos) << body().back();
    EXPECT_EQ(body().back().find("Down/PgDn"), std::string::npos);
    w.press(Key::PageUp);
    EXPECT_EQ(w.state.help_offset, limit > 10 ? limit - 10 : 0);
    w.press(Key::Home);
    w.press(Key::Up);
    EXPECT_EQ(w.state.help_offset, 0u);  // never below zero
    EXPECT_EQ(body()[0].find("Up/PgUp"), std::string::npos);
}

TEST(WizardKeys, ABlockedTargetCanBeReviewedButNotStarted) {
    Wizard w;
    w.objection = TargetObjection{"disk:2 cannot be opened for writing: Access is denied.",
                                  "Run as administrator."};
    w.press(Key::Enter);  // source disk 0
    w.press(Key::Enter);  // target disk 2
    ASSERT_TRUE(w.state.objection);
    w.press(Key::Enter);  // options done
    ASSERT_EQ(w.state.screen, WizardScreen::Review);
    EXPECT_EQ(w.press(Key::Enter), WizardStep::Continue);
    EXPECT_EQ(wizard_hint(w.state),
              "BLOCKED - see above      Esc back to change something   H help");
    const std::string screen = joined(w.draw());
    EXPECT_NE(screen.find("THIS CLONE CANNOT START"), std::string::npos);
    EXPECT_NE(screen.find("Run as administrator."), std::string::npos);
    // Nothing on the screen offers to start what cannot start.
    EXPECT_EQ(screen.find("S T A R T"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("Press Enter to begin"), std::string::npos) << screen;

    // Choosing the target again with nothing against it lets the clone start.
    w.objection.reset();
    w.press(Key::Escape);
    w.press(Key::Escape);
    w.press(Key::Enter);
    w.press(Key::Enter);
    EXPECT_EQ(w.press(Key::Enter), WizardStep::Start);
}

// An image target is a new file and asks for no confirmation: the review promises none.
TEST(WizardRender, AnImageTargetsReviewPromisesNoConfirmation) {
    Wizard w;
    w.state.target = WizardEndpoint{std::nullopt, "D:\\images\\pc.qcow2", ""};
    w.state.screen = WizardScreen::Review;
    const std::string screen = joined(w.draw());
    EXPECT_EQ(screen.find("confirm"), std::string::npos) << screen;
    EXPECT_NE(screen.find("S T A R T"), std::string::npos) << screen;
}

// The title's warning is shortened whole, never cut to "BET".
TEST(WizardRender, TheBetaWarningIsNeverCutPartWay) {
    Wizard w;
    for (int width : {120, 100, 80, 60, 48}) {
        const std::string title = w.draw(width, 24)[1];
        EXPECT_NE(title.find("BETA"), std::string::npos) << width << ": " << title;
    }
}

TEST(WizardKeys, SpaceTogglesTheSelectedOption) {
    Wizard w;
    w.state.screen = WizardScreen::Options;
    struct Case {
        std::size_t row;
        std::string exclusions;
        bool verify, read_back, delta, hold, online_after, debug_trace;
    };
    const Case cases[] = {
        {0, "shadow", true, false, false, false, false, false},
        {1, "none", true, false, false, false, false, false},
        {2, "cache", true, false, false, false, false, false},
        {3, "cache", false, false, false, false, false, false},
        {4, "cache", false, true, false, false, false, false},
        {5, "cache", false, true, true, false, false, false},
        {6, "cache", false, true, true, true, false, false},
        {7, "cache", false, true, true, true, true, false},
        {8, "cache", false, true, true, true, true, true},
        {0, "system,cache", false, true, true, true, true, true},
    };
    for (const Case& c : cases) {
        w.state.selection = c.row;
        w.press(Key::Space);
        EXPECT_EQ(exclusion_option_text(w.state.exclusions), c.exclusions) << c.row;
        EXPECT_EQ(w.state.verify, c.verify) << c.row;
        EXPECT_EQ(w.state.read_back, c.read_back) << c.row;
        EXPECT_EQ(w.state.delta, c.delta) << c.row;
        EXPECT_EQ(w.state.hold, c.hold) << c.row;
        EXPECT_EQ(w.state.online_after, c.online_after) << c.row;
        EXPECT_EQ(w.state.debug_trace, c.debug_trace) << c.row;
    }
}

TEST(WizardRender, EveryScreenIsTheWindowsRowsEachOneColumnShortOfItsWidth) {
    for (WizardScreen screen :
         {WizardScreen::Source, WizardScreen::Target, WizardScreen::TargetFormat,
          WizardScreen::Options, WizardScreen::Review})
        for (auto [width, height] : {std::pair{100, 40}, std::pair{40, 10}, std::pair{200, 60}}) {
            Wizard w;
            w.state.screen = screen;
            w.state.objection = TargetObjection{std::string(300, 'x'), "detail"};
            const auto lines = w.draw(width, height);
            ASSERT_EQ(lines.size(), static_cast<std::size_t>(height)) << screen_name(screen);
            for (const std::string& line : lines)
                EXPECT_EQ(visible_width(line), static_cast<std::size_t>(width - 1))
                    << screen_name(screen) << " " << width << "x" << height << ": " << line;
            EXPECT_TRUE(lines.back().find("└") != std::string::npos);
        }
}

TEST(WizardRender, ATenRowWindowKeepsItsBordersSeparatorAndHint) {
    Wizard w;
    const auto lines = w.draw(60, 10);
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_NE(lines[0].find("┌"), std::string::npos);
    EXPECT_NE(lines[1].find("[Source]"), std::string::npos);  // six body lines from here
    EXPECT_NE(lines[7].find("\x1b[2m───"), std::string::npos);
    EXPECT_NE(lines[8].find("  ENTER use this source"), std::string::npos);
    EXPECT_NE(lines[9].find("└"), std::string::npos);
}

// Lines of the drawn body that hold `text`.
bool on_screen(const std::vector<std::string>& lines, std::string_view text) {
    return std::ranges::any_of(lines, [&](const std::string& l) {
        return l.find(text) != std::string::npos;
    });
}

// At 80x24 the nine options do not fit: the selected one is always drawn (Space never toggles
// an option out of sight), marks say how many are hidden, and PageDown/PageUp move a page.
TEST(WizardRender, ListsPageToKeepTheSelectionInSight) {
    Wizard w;
    w.state.screen = WizardScreen::Options;
    const auto& options = wizard_options();
    for (std::size_t i = 0; i < options.size(); ++i) {
        w.state.selection = i;
        const auto lines = w.draw(80, 24);
        ASSERT_EQ(lines.size(), 24u);
        EXPECT_TRUE(on_screen(lines, std::string(options[i].label))) << i;
    }
    w.state.selection = 0;
    EXPECT_TRUE(on_screen(w.draw(80, 24), "more below"));
    EXPECT_FALSE(on_screen(w.draw(80, 24), "more above"));
    w.state.height = 24;
    w.press(Key::PageDown);
    const std::size_t second_page = w.state.selection;
    EXPECT_GT(second_page, 1u);
    EXPECT_TRUE(on_screen(w.draw(80, 24), "more above"));
    w.press(Key::End);
    EXPECT_EQ(w.state.selection, options.size() - 1);
    w.press(Key::PageUp);
    EXPECT_LT(w.state.selection, options.size() - 1);
    w.press(Key::Home);
    EXPECT_EQ(w.state.selection, 0u);

    // A source list longer than the window.
    Wizard many;
    for (std::uint32_t n = 3; n < 12; ++n)
        many.facts.disks.push_back(disk(n, 1ull << 40, fmt::format("Spare {}", n)));
    many.state.height = 24;
    for (int i = 0; i < 11; ++i)
        many.press(Key::Down);
    EXPECT_TRUE(on_screen(many.draw(80, 24), "> disk:11"));
    many.press(Key::Down);  // the image entry, last
    EXPECT_TRUE(on_screen(many.draw(80, 24), "Use a disk image file..."));
}

// A blocked review at 80x24 is longer than the window: Down and PageDown read on to its end.
TEST(WizardRender, ALongReviewIsReadAPageAtATime) {
    Wizard w;
    w.objection = TargetObjection{std::string(400, 'x'), "Take the disk offline first."};
    w.press(Key::Enter);
    w.press(Key::Enter);
    w.press(Key::Enter);
    ASSERT_EQ(w.state.screen, WizardScreen::Review);
    w.state.height = 24;
    EXPECT_TRUE(on_screen(w.draw(80, 24), "THIS CLONE CANNOT START"));
    EXPECT_TRUE(on_screen(w.draw(80, 24), "more below"));
    for (int i = 0; i < 5; ++i)
        w.press(Key::Down);
    const auto end = w.draw(80, 24);
    EXPECT_TRUE(on_screen(end, "Move it to another machine to boot it.")) << joined(end);
    EXPECT_FALSE(on_screen(end, "more below"));
    w.press(Key::PageUp);
    w.press(Key::Up);
    EXPECT_TRUE(on_screen(w.draw(80, 24), "THIS CLONE CANNOT START"));
}

// A save browser in a 60x12 window still shows its rows: the header's optional lines give way.
TEST(WizardRender, TheBrowserShowsRowsInASmallWindow) {
    struct Folders : BrowserQuestions {
        PathAnswer probe_path(const std::string&) override { return {PathAnswer::Folder, {}}; }
        std::vector<DriveEntry> list_drives() override { return {{"C:\\", "Local Disk"}}; }
        std::expected<std::vector<ShareEntry>, std::string> list_shares(
            const std::string&) override {
            return std::unexpected("none");
        }
        std::expected<std::vector<FolderEntry>, std::string> list_folder(
            const std::string&) override {
            std::vector<FolderEntry> entries;
            for (int i = 0; i < 20; ++i)
                entries.push_back({fmt::format("folder{:02}", i), sys::FILE_ATTRIBUTE_DIRECTORY,
                                   0, 0});
            return entries;
        }
        std::string describe_image(const std::string&, std::uint64_t) override { return {}; }
        std::expected<std::string, std::string> open_image(const std::string&) override {
            return "";
        }
    } folders;
    Wizard w;
    w.services.questions = &folders;
    w.state.screen = WizardScreen::Target;
    w.state.selection = w.facts.disks.size();
    w.press(Key::Enter);  // the image entry
    w.press(Key::Enter);  // the first format: the browser opens in save mode
    ASSERT_EQ(w.state.screen, WizardScreen::TargetSave);
    w.state.browse_folder = "C:\\Images";
    w.state.browser = Browser::open(BrowserMode::Save, w.state.browse_folder, "clone.vhd", folders);
    ASSERT_TRUE(w.state.browser->list_focus());
    w.state.width = 60;
    w.state.height = 12;
    for (int i = 0; i < 6; ++i)
        w.press(Key::Down);
    const auto lines = w.draw(60, 12);
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_TRUE(on_screen(lines, "> folder")) << joined(lines);
    const std::size_t before = w.state.browser->selection();
    w.press(Key::PageDown);
    EXPECT_GT(w.state.browser->selection(), before);
    EXPECT_TRUE(on_screen(w.draw(60, 12), "> folder"));
}

TEST(WizardRender, TheUsageBarTurnsYellowOnlyAboveNinetyPercent) {
    struct Case {
        std::uint64_t free;
        const char* colour;
    };
    for (const Case c : {Case{100, "\x1b[96m"}, Case{99, "\x1b[33m"}}) {
        Wizard w;
        w.facts.volumes = {volume(0, "C:\\", 1000, c.free)};
        const std::string screen = joined(w.draw());
        EXPECT_NE(screen.find(std::string("      ") + c.colour + "█"), std::string::npos) << c.free;
        EXPECT_NE(screen.find("  " + size_text(1000 - c.free) + " used of 1000 B   "),
                  std::string::npos);
    }
}

TEST(WizardRender, UnusableTargetsAreDimmedWithTheirReasonAndTheReviewWarns) {
    Wizard w;
    w.state.source = WizardEndpoint::of_disk(2);
    w.state.screen = WizardScreen::Target;
    w.state.selection = 1;
    const std::string screen = joined(w.draw(140, 40));
    EXPECT_NE(screen.find("\x1b[2m   disk:0    512.0 GiB  Nimbus NV2  CANNOT be a target - holds "
                          "the running system or this program"),
              std::string::npos)
        << screen;
    EXPECT_NE(screen.find("\x1b[2m   disk:2      2.0 TiB  Corsa HD 2000  CANNOT be a target - "
                          "this is the source"),
              std::string::npos)
        << screen;
    EXPECT_NE(screen.find("\x1b[30;102m > disk:1      1.0 TiB  Corsa HD 1000 "), std::string::npos);

    w.state.target = WizardEndpoint::of_disk(2);
    w.state.screen = WizardScreen::Review;
    const std::string review = joined(w.draw(140, 40));
    EXPECT_NE(review.find("  This target will be REFUSED. Go back and choose another."),
              std::string::npos);
    EXPECT_NE(review.find("  TO     disk:2  2.0 TiB  Corsa HD 2000   -   EVERYTHING ON IT IS "
                          "DESTROYED"),
              std::string::npos);
    // The footer of the review is red.
    EXPECT_NE(joined(w.draw()).find("\x1b[91m  ENTER START THE CLONE"), std::string::npos);
}

// The wizard's choice is the request the clone command builds from the same choice typed as
// arguments.
TEST(WizardChoice, IsTheCloneCommandsOwnRequest) {
    struct Case {
        const char* what;
        std::function<void(WizardState&)> choose;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"disk to disk, defaults",
         [](WizardState& s) { s.target = WizardEndpoint::of_disk(2); },
         {"clone", "--from", "disk:0", "--to", "disk:2"}},
        {"fixed VHD with every option changed",
         [](WizardState& s) {
             s.target = {std::nullopt, "D:\\images\\sys.vhd", ""};
             s.format = ImageFormat::VhdFixed;
             s.exclusions = *parse_exclusions("cache");
             s.verify = false;
             s.read_back = true;
             s.delta = true;
             s.online_after = true;
         },
         {"clone", "--from", "disk:0", "--to", "D:\\images\\sys.vhd", "--format", "vhd-fixed",
          "--exclude", "cache", "--no-verify", "--read-back", "--delta", "5", "--online-after"}},
        {"flat VMDK from an image, hold, nothing excluded",
         [](WizardState& s) {
             s.source = {std::nullopt, "\\\\nas\\vm\\a.vdi", "VDI"};
             s.target = {std::nullopt, "E:\\a.vmdk", ""};
             s.format = ImageFormat::VmdkFlat;
             s.exclusions = *parse_exclusions("none");
             s.hold = true;
         },
         {"clone", "--from", "\\\\nas\\vm\\a.vdi", "--to", "E:\\a.vmdk", "--format", "vmdk-flat",
          "--exclude", "none", "--delta-hold"}},
        {"a dynamic VHD needs no format",
         [](WizardState& s) {
             s.target = {std::nullopt, "E:\\a.vhd", ""};
             s.format = ImageFormat::Vhd;
         },
         {"clone", "--from", "disk:0", "--to", "E:\\a.vhd"}},
        {"a compressed qcow2",
         [](WizardState& s) {
             s.target = {std::nullopt, "E:\\a.qcow2", ""};
             s.compressed = true;
         },
         {"clone", "--from", "disk:0", "--to", "E:\\a.qcow2", "--compress"}},
        {"a streamOptimized VMDK",
         [](WizardState& s) {
             s.target = {std::nullopt, "E:\\a.vmdk", ""};
             s.format = ImageFormat::Vmdk;
             s.compressed = true;
         },
         {"clone", "--from", "disk:0", "--to", "E:\\a.vmdk", "--format", "vmdk-stream"}},
    };
    for (const Case& c : cases) {
        Wizard w;
        c.choose(w.state);
        const CloneRequest got = wizard_choice(w.state, w.facts).request;
        std::vector<std::string> args{"Korvadisk"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto parsed = parse_command_line(args, std::nullopt);
        ASSERT_TRUE(std::holds_alternative<Cli>(parsed)) << c.what;
        const auto want =
            build_clone_request(std::get<CloneCommand>(*std::get<Cli>(parsed).command));
        ASSERT_TRUE(want) << c.what;
        EXPECT_EQ(got.source, want->source) << c.what;
        EXPECT_EQ(got.target, want->target) << c.what;
        EXPECT_EQ(got.format, want->format) << c.what;
        EXPECT_EQ(got.compress, want->compress) << c.what;
        EXPECT_EQ(got.exclusions, want->exclusions) << c.what;
        EXPECT_EQ(got.verify, want->verify) << c.what;
        EXPECT_EQ(got.read_back, want->read_back) << c.what;
        EXPECT_EQ(got.delta_passes, want->delta_passes) << c.what;
        EXPECT_EQ(got.hold, want->hold) << c.what;
        EXPECT_EQ(got.online_after, want->online_after) << c.what;
        EXPECT_EQ(got.override_flags, want->override_flags) << c.what;
        EXPECT_FALSE(got.dry_run);
        EXPECT_FALSE(got.yes);
        EXPECT_FALSE(got.target_serial);
    }
}

}  // namespace
}  // namespace kd

namespace kd {
namespace {

// An interrupted run of the source is offered before the target: resuming takes its target and
// options to the review, which says how much is done; starting over goes on to the target.
TEST(WizardKeys, AnInterruptedRunOfTheSourceIsOfferedAndResumed) {
    Wizard w;
    auto run = std::make_shared<ResumeFrom>();
    run->ledger_path = "D:\\Korvadisk\\clone.20270105-010203000Z-7.resume";
    run->ledger.run = "clone.20270105-010203000Z-7.log";
    run->ledger.options.from = "disk:1";
    run->ledger.options.to = "D:\\pc.vdi";
    run->ledger.options.exclude = "system";
    run->ledger.options.verify = false;
    run->ledger.source.disk = LedgerDisk{};
    run->ledger.done_bytes = 40ull << 30;
    run->ledger.total_bytes = 100ull << 30;
    run->ledger.frontier = 41ull << 30;
    w.facts.unfinished = {run};

    // Disk 0 has no interrupted run: straight to the target.
    w.press(Key::Enter);
    EXPECT_EQ(w.state.screen, WizardScreen::Target);
    w.press(Key::Escape);
    w.press(Key::Down);
    w.press(Key::Enter);
    ASSERT_EQ(w.state.screen, WizardScreen::Resume);
    EXPECT_NE(joined(w.draw()).find("> Resume the interrupted copy (40 % done)"), std::string::npos)
        << joined(w.draw());
    EXPECT_NE(joined(w.draw()).find("To     D:\\pc.vdi   -   the interrupted run's target"),
              std::string::npos)
        << joined(w.draw());

    w.press(Key::Enter);
    ASSERT_EQ(w.state.screen, WizardScreen::Review);
    const std::string review = joined(w.draw());
    EXPECT_NE(review.find("Resuming: 40.0 GiB of 100.0 GiB already written (frontier at byte "
                          "44023414784)"),
              std::string::npos)
        << review;
    EXPECT_NE(review.find("The file the interrupted run was writing, continued."),
              std::string::npos)
        << review;
    EXPECT_EQ(review.find("A new file."), std::string::npos) << review;
    EXPECT_FALSE(w.state.verify);
    const WizardChoice choice = wizard_choice(w.state, w.facts);
    EXPECT_EQ(choice.request.resume, run);
    EXPECT_EQ(choice.request.source, "disk:1");
    EXPECT_EQ(choice.request.target, "D:\\pc.vdi");
    EXPECT_FALSE(choice.request.verify);

    // Back, and start over: the target screen, and the choice is a new run.
    w.press(Key::Escape);
    ASSERT_EQ(w.state.screen, WizardScreen::Resume);
    w.press(Key::Down);
    w.press(Key::Enter);
    EXPECT_EQ(w.state.screen, WizardScreen::Target);
    EXPECT_EQ(wizard_choice(w.state, w.facts).request.resume, nullptr);
}

}  // namespace
}  // namespace kd
