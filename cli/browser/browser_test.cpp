// The file browser against a described set of drives, servers and folders: where each row
// leads, how a new image is named, and that every failure lands in the notice.
#include "cli/browser/browser.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>

#include "cli/console/text.h"
#include "platform/sys.h"

namespace kd {
namespace {

// Folders by path, each with its entries; servers by name with their shares; anything else is
// unreadable, and paths under \\dead\ never answer.
class DescribedPlaces : public BrowserQuestions {
  public:
    // Looked up by the exact string, so a path with another case or an extra trailing separator is
    // not found. The tests thereby also check the form in which the browser passes its paths.
    std::map<std::string, std::vector<FolderEntry>> folders;
    std::map<std::string, std::vector<ShareEntry>> servers;
    // Just probe_path looks here. A file that stands in a folder's entries alone is listed by the
    // browser but answers as unreadable when probed.
    std::vector<std::string> files;
    std::vector<std::string> asked;

    PathAnswer probe_path(const std::string& path) override {
        asked.push_back(path);
        // Comes first, so a dead path gives no answer even if it were also described as a folder
        // or file.
        if (path.starts_with("\\\\dead")) return {PathAnswer::NoAnswer, path + " did not answer"};
        if (folders.contains(path)) return {PathAnswer::Folder, {}};
        if (std::ranges::find(files, path) != files.end()) return {PathAnswer::File, {}};
        // Also the answer for a name that is free, which is what lets Create succeed.
        return {PathAnswer::Unreadable, path + ": not found"};
    }
    std::vector<DriveEntry> list_drives() override {
        return {{"C:\\", "Local Disk  Windows"}, {"E:\\", "Removable"}};
    }
    std::expected<std::vector<ShareEntry>, std::string> list_shares(
        const std::string& host) override {
        if (!servers.contains(host)) return std::unexpected("\\\\" + host + " did not answer");
        return servers[host];
    }
    std::expected<std::vector<FolderEntry>, std::string> list_folder(
        const std::string& path) override {
        if (!folders.contains(path)) return std::unexpected(path + ": cannot list");
        return folders[path];
    }
    // The size in the text shows which file was described: "described 3" can come just from the
    // file given size 3.
    std::string describe_image(const std::string&, std::uint64_t size) override {
        return "described " + std::to_string(size);
    }
    // The ending alone decides, so an image opens here without being listed in files.
    std::expected<std::string, std::string> open_image(const std::string& path) override {
        if (path.ends_with(".bad")) return std::unexpected("unreadable image");
        return "QCOW2, 1.0 GiB disk";
    }
};

FolderEntry folder(std::string name) {
    return {std::move(name), sys::FILE_ATTRIBUTE_DIRECTORY, 0, 0};
}
// No attributes are set, so the entry does not count as a directory. The size matters just to
// tests that read the description.
FolderEntry file(std::string name, std::uint64_t size = 1) {
    return {std::move(name), 0, 0, size};
}

// Returned by value, so a test can add files or folders without touching the others. The browser
// refers to the test's own object, and what is added later shows up at its next question.
DescribedPlaces places() {
    DescribedPlaces p;
    p.folders["C:\\"] = {folder("Images"), folder("Windows"), file("pagefile.sys")};
    // Out of order on purpose, with a name in upper case, a text file, a link and a folder that
    // counts as an image, to exercise both the sorting and the filter.
    p.folders["C:\\Images"] = {
        file("b.VHDX", 2),
        folder("zoo"),
        file("a.qcow2", 3),
        file("notes.txt"),
        folder("Old"),
        {"link", sys::FILE_ATTRIBUTE_DIRECTORY | sys::FILE_ATTRIBUTE_REPARSE_POINT,
         sys::IO_REPARSE_TAG_MOUNT_POINT, 0},
        folder("vm.vmwarevm"),
        file("clone.qcow2", 4)};
    // Known but empty: probing it answers Folder and listing it gives no entries.
    p.folders["C:\\Images\\zoo"] = {};
    // The same path stands in servers as the share's target, so Enter on the share row finds a
    // folder.
    p.folders["\\\\nas\\vm"] = {folder("disks")};
    p.folders["\\\\nas\\vm\\disks"] = {};
    p.servers["nas"] = {{"\\\\nas\\vm", "vm", "share"}};
    p.files = {"C:\\Images\\a.qcow2"};
    return p;
}

Key ch(char32_t c) {
    return Key{Key::Char, c};
}
// Sends each byte as a character of its own, so the text must be ASCII; a multi-byte character
// would reach the field encoded twice. Blanks go as Key::Space, as handle_key expects. The
// outcomes are dropped, so Enter is sent separately where its result matters.
void type(Browser& b, std::string_view text) {
    for (char c : text)
        b.handle_key(c == ' ' ? Key{Key::Space} : ch(static_cast<unsigned char>(c)));
}

// A parent row has no name, so its description stands in for it and the expected lists can tell
// where it leads.
std::vector<std::pair<BrowserRow::Kind, std::string>> rows_of(const Browser& b) {
    std::vector<std::pair<BrowserRow::Kind, std::string>> out;
    for (const BrowserRow& r : b.rows())
        out.emplace_back(r.kind, r.kind == BrowserRow::Parent ? r.detail : r.name);
    return out;
}

TEST(Browser, OpensAtTheRememberedFolderOrElseAtTheDriveList) {
    DescribedPlaces p = places();
    EXPECT_EQ(Browser::open(BrowserMode::Open, "C:\\Images", "", p).location(),
              BrowseLocation::folder("C:\\Images"));
    // C:\Gone is not described, so the probe answers Unreadable and the start folder is dropped.
    EXPECT_EQ(Browser::open(BrowserMode::Open, "C:\\Gone", "", p).location(),
              BrowseLocation::this_pc());
    const Browser b = Browser::open(BrowserMode::Open, std::nullopt, "", p);
    using K = BrowserRow;
    // The outer parentheses keep the commas of the braced list from being read as further macro
    // arguments.
    EXPECT_EQ(rows_of(b),
              (decltype(rows_of(b)){{K::Drive, "C:\\"}, {K::Drive, "E:\\"}, {K::Network, ""}}));
}

TEST(Browser, AFolderListsItsFoldersThenItsImagesEachByNameIgnoringCase) {
    DescribedPlaces p = places();
    const Browser b = Browser::open(BrowserMode::Open, "C:\\Images", "", p);
    using K = BrowserRow;
    // The link is not offered as a folder; the text file is not an image; the bundle is.
    EXPECT_EQ(rows_of(b), (decltype(rows_of(b)){{K::Parent, "C:\\"},
                                                {K::SubFolder, "Old"},
                                                {K::SubFolder, "zoo"},
                                                {K::Image, "a.qcow2"},
                                                {K::Image, "b.VHDX"},
                                                {K::Image, "clone.qcow2"},
                                                {K::Image, "vm.vmwarevm"}}));
    // Row 3 comes after the parent and the two folders. Its detail carries the size 3 that places
    // gave a.qcow2, so the entry's size did reach describe_image.
    EXPECT_EQ(b.rows()[3].detail, "described 3");
    EXPECT_EQ(b.rows()[3].path, "C:\\Images\\a.qcow2");
}

// Climbs one level per Backspace: a folder in a share, the share itself, the server's list of
// shares, then the drives. The parent of a share is a Host location and not a folder path.
TEST(Browser, ParentRowsClimbFromFoldersToSharesAndDrivesToTheirLists) {
    DescribedPlaces p = places();
    Browser b = Browser::open(BrowserMode::Open, "\\\\nas\\vm\\disks", "", p);
    EXPECT_EQ(b.rows()[0].detail, "vm");
    b.handle_key(Key{Key::Backspace});
    EXPECT_EQ(b.location(), BrowseLocation::folder("\\\\nas\\vm"));
    EXPECT_EQ(b.rows()[0].detail, "\\\\nas");
    b.handle_key(Key{Key::Backspace});
    EXPECT_EQ(b.location(), BrowseLocation::host("nas"));
    EXPECT_EQ(b.rows()[0].detail, "This PC");
    b.handle_key(Key{Key::Backspace});
    EXPECT_EQ(b.location(), BrowseLocation::this_pc());

    // The new browser replaces the old one but asks the same described places.
    b = Browser::open(BrowserMode::Open, "C:\\", "", p);
    EXPECT_EQ(b.rows()[0].detail, "This PC");
    b.handle_key(Key{Key::Enter});  // the selection starts on the parent row
    EXPECT_EQ(b.location(), BrowseLocation::this_pc());
}

TEST(Browser, ATypedServerOpensItsSharesWithOrWithoutATrailingSeparator) {
    for (std::string_view typed : {"\\\\nas", "\\\\nas\\", "//nas/"}) {
        DescribedPlaces p = places();
        Browser b = Browser::open(BrowserMode::Open, std::nullopt, "", p);
        // The list has the focus at first, so without Tab the typed characters would act as list
        // keys.
        b.handle_key(Key{Key::Tab});
        type(b, typed);
        b.handle_key(Key{Key::Enter});
        EXPECT_EQ(b.location(), BrowseLocation::host("nas")) << typed;
        // The parent row and the one share of nas.
        ASSERT_EQ(b.rows().size(), 2u);
        EXPECT_EQ(b.rows()[1].kind, BrowserRow::Share);
        EXPECT_TRUE(b.list_focus());
    }
}

TEST(Browser, TheNetworkRowPutsTwoBackslashesIntoTheField) {
    DescribedPlaces p = places();
    Browser b = Browser::open(BrowserMode::Open, std::nullopt, "", p);
    // The network row comes last on the drive list, so End reaches it however many drives there
    // are.
    b.handle_key(Key{Key::End});
    b.handle_key(Key{Key::Enter});
    EXPECT_FALSE(b.list_focus());
    EXPECT_EQ(b.field(), "\\\\");
    // The two backslashes are already in the field, so the text sent by Enter is \\nas.
    type(b, "nas");
    b.handle_key(Key{Key::Enter});
    EXPECT_EQ(b.location(), BrowseLocation::host("nas"));
}

TEST(Browser, FailuresAreNoticesAndTheBrowserStaysUsable) {
    DescribedPlaces p = places();
    Browser b = Browser::open(BrowserMode::Open, std::nullopt, "", p);
    b.handle_key(Key{Key::Tab});
    type(b, "\\\\dead\\share");
    b.handle_key(Key{Key::Enter});
    EXPECT_EQ(b.notice(), "\\\\dead\\share did not answer");
    // The failed probe moved nothing: go runs after an answer of Folder and not before.
    EXPECT_EQ(b.location(), BrowseLocation::this_pc());
    // To the list and back. Tab changes the focus and leaves the text alone, so the refused path
    // still has to be deleted.
    b.handle_key(Key{Key::Tab});
    b.handle_key(Key{Key::Tab});
    // \\dead\share has exactly 12 characters.
    for (int i = 0; i < 12; ++i)
        b.handle_key(Key{Key::Backspace});
    type(b, "\\\\other");
    b.handle_key(Key{Key::Enter});
    // A server is entered without a probe, so the location changes although its shares cannot be
    // listed. The parent row is then the only row and is selected.
    EXPECT_EQ(b.location(), BrowseLocation::host("other"));
    EXPECT_EQ(b.notice(), "\\\\other did not answer");
    b.handle_key(Key{Key::Enter});  // the parent row: back to the drives, the notice gone
    EXPECT_EQ(b.location(), BrowseLocation::this_pc());
    EXPECT_FALSE(b.notice());
}

TEST(Browser, OpenModeChoosesAnImageFromTheListOrTypedAndRefusesOneThatDoesNotOpen) {
    DescribedPlaces p = places();
    Browser b = Browser::open(BrowserMode::Open, "C:\\Images", "", p);
    // From the parent row past Old and zoo to a.qcow2 at row 3.
    b.handle_key(Key{Key::Down});
    b.handle_key(Key{Key::Down});
    b.handle_key(Key{Key::Down});
    const BrowserOutcome picked = b.handle_key(Key{Key::Enter});
    ASSERT_TRUE(std::holds_alternative<BrowserChose>(picked));
    EXPECT_EQ(std::get<BrowserChose>(picked).path, "C:\\Images\\a.qcow2");
    EXPECT_EQ(std::get<BrowserChose>(picked).description, "QCOW2, 1.0 GiB disk");

    b.handle_key(Key{Key::Tab});
    // Pasted as a quoted path with blanks around it. cleaned_field must remove both, or the exact
    // lookup in files would fail.
    type(b, "  \"C:\\Images\\a.qcow2\" ");
    const BrowserOutcome typed = b.handle_key(Key{Key::Enter});
    ASSERT_TRUE(std::holds_alternative<BrowserChose>(typed));
    EXPECT_EQ(std::get<BrowserChose>(typed).path, "C:\\Images\\a.qcow2");

    // Probed as a file but refused by open_image, so this covers the step after the probe.
    p.files.push_back("C:\\x.bad");
    // More than the 22 characters left from the path before; Backspace on an empty field does
    // nothing.
    for (int i = 0; i < 40; ++i)
        b.handle_key(Key{Key::Backspace});
    type(b, "C:\\x.bad");
    EXPECT_TRUE(std::holds_alternative<BrowserStays>(b.handle_key(Key{Key::Enter})));
    EXPECT_EQ(b.notice(), "unreadable image");
}

TEST(Browser, SaveModeNamesTheNewFileAndMarksAnExistingImageOfThatName) {
    DescribedPlaces p = places();
    Browser b = Browser::open(BrowserMode::Save, "C:\\Images", "clone.qcow2", p);
    using K = BrowserRow;
    EXPECT_EQ(rows_of(b), (decltype(rows_of(b)){{K::FolderRow, "C:\\Images"},
                                                {K::NameRow, "clone"},
                                                {K::Create, "clone.qcow2"},
                                                {K::Note, "--- already in this folder ---"},
                                                {K::Parent, "C:\\"},
                                                {K::SubFolder, "Old"},
                                                {K::SubFolder, "zoo"},
                                                {K::Existing, "a.qcow2"},
                                                {K::Existing, "b.VHDX"},
                                                {K::Existing, "clone.qcow2"},
                                                {K::Existing, "vm.vmwarevm"}}));
    // Row 9 is clone.qcow2, the name being given, and so is marked; row 7 is another image and
    // keeps its description.
    EXPECT_EQ(b.rows()[9].detail, "already here - pick another name");
    EXPECT_EQ(b.rows()[7].detail, "described 3");
    // Backspace does nothing: the first row is not a parent.
    b.handle_key(Key{Key::Backspace});
    EXPECT_EQ(b.location(), BrowseLocation::folder("C:\\Images"));

    struct Case {
        const char* typed;
        std::optional<std::string> notice;
        std::string name;
    };
    // The cases run in order on one browser, and the name carries over: a refused text leaves the
    // name as it was, so the first four still expect "clone". Dots alone come down to no name at
    // all, while "..hidden" loses its leading dots and is accepted.
    const Case cases[] = {
        {"", "the file needs a name.", "clone"},
        {"...", "the file needs a name.", "clone"},
        {"c:drive", "a file name cannot contain ':'.", "clone"},
        {"what?", "a file name cannot contain '?'.", "clone"},
        {"..hidden", std::nullopt, "hidden"},
        {"A", std::nullopt, "A"},
    };
    for (const Case& c : cases) {
        b.handle_key(Key{Key::Space});
        ASSERT_TRUE(b.naming()) << c.typed;
        // Naming starts from the present name, whatever the case before left in the field.
        EXPECT_EQ(b.field(), b.name());
        // The size is taken once into n, because the field shrinks with each Backspace and
        // comparing with the live size would stop halfway. Bytes equal characters here, as the
        // names are ASCII.
        for (std::size_t i = 0, n = b.field().size(); i < n; ++i)
            b.handle_key(Key{Key::Backspace});
        type(b, c.typed);
        b.handle_key(Key{Key::Enter});
        EXPECT_EQ(b.notice(), c.notice) << c.typed;
        EXPECT_EQ(b.name(), c.name) << c.typed;
        // A refusal leaves the focus in the field, where the next Space would be typed as a blank;
        // Tab returns to the list. An accepted name has already done so.
        if (c.notice) b.handle_key(Key{Key::Tab});
    }
    // Named like an existing image, which is now marked.
    b.handle_key(Key{Key::Space});
    // Deletes the "A" of the last case, then types and deletes once more, so the field ends as
    // "a".
    b.handle_key(Key{Key::Backspace});
    type(b, "A");
    b.handle_key(Key{Key::Backspace});
    type(b, "a");
    b.handle_key(Key{Key::Enter});
    // The mark follows the name: load ran again after Enter, so row 7 now clashes and row 9 has
    // its description back.
    EXPECT_EQ(b.rows()[7].detail, "already here - pick another name");
    EXPECT_EQ(b.rows()[9].detail, "described 4");

    // Home selects the folder row, and two steps down pass the name row to Create.
    b.handle_key(Key{Key::Home});
    b.handle_key(Key{Key::Down});
    b.handle_key(Key{Key::Down});
    // Create refuses the name that is taken, where the operator can pick another.
    const BrowserOutcome refused = b.handle_key(Key{Key::Enter});
    EXPECT_TRUE(std::holds_alternative<BrowserStays>(refused));
    EXPECT_EQ(b.notice(), "a.qcow2 is already in this folder: choose another name. An existing "
                          "file is never overwritten.");
    // So does a name a run left unfinished.
    p.files.push_back("C:\\Images\\A.qcow2.partial");
    // The name has to be a capital A. The lookup in files is exact, so A.qcow2 itself counts as
    // free beside a.qcow2, and the refusal can come just from the .partial name.
    b.handle_key(Key{Key::Space});
    b.handle_key(Key{Key::Backspace});
    type(b, "A");
    b.handle_key(Key{Key::Enter});
    b.handle_key(Key{Key::Home});
    b.handle_key(Key{Key::Down});
    b.handle_key(Key{Key::Down});
    EXPECT_TRUE(std::holds_alternative<BrowserStays>(b.handle_key(Key{Key::Enter})));
    EXPECT_NE(b.notice()->find("an image a run did not finish"), std::string::npos);
    b.handle_key(Key{Key::Space});
    b.handle_key(Key{Key::Backspace});
    // Neither fresh.qcow2 nor its .partial name is in files, so both probes pass.
    type(b, "fresh");
    b.handle_key(Key{Key::Enter});
    b.handle_key(Key{Key::Home});
    b.handle_key(Key{Key::Down});
    b.handle_key(Key{Key::Down});
    const BrowserOutcome made = b.handle_key(Key{Key::Enter});
    ASSERT_TRUE(std::holds_alternative<BrowserChose>(made));
    EXPECT_EQ(std::get<BrowserChose>(made).path, "C:\\Images\\fresh.qcow2");
}

// The field has two readings here: a path or drive to go to, and a bare name joined to the open
// folder.
TEST(Browser, SaveModeFolderFieldTakesFoldersAndBareNamesOfTheCurrentFolder) {
    DescribedPlaces p = places();
    Browser b = Browser::open(BrowserMode::Save, std::nullopt, "clone.vdi", p);
    b.handle_key(Key{Key::Tab});
    // Without an open folder the bare name has nothing to be joined to, so it is refused before
    // any probe.
    type(b, "zoo");
    b.handle_key(Key{Key::Enter});
    EXPECT_EQ(b.notice(), "open a folder first, then name the file.");
    for (int i = 0; i < 3; ++i)
        b.handle_key(Key{Key::Backspace});
    // Not a bare name, and normalise_path turns it into C:\, the key under which the folder is
    // described.
    type(b, "C:");
    b.handle_key(Key{Key::Enter});
    EXPECT_EQ(b.location(), BrowseLocation::folder("C:\\"));
    b.handle_key(Key{Key::Enter});  // the folder row: its text into the field
    EXPECT_EQ(b.field(), "C:\\");
    for (int i = 0; i < 3; ++i)
        b.handle_key(Key{Key::Backspace});
    type(b, "Images");
    b.handle_key(Key{Key::Enter});
    EXPECT_EQ(b.location(), BrowseLocation::folder("C:\\Images"));
    b.handle_key(Key{Key::Tab});
    // The field is empty again, as the move into the folder cleared it. This name is in files, so
    // the probe answers File, which save mode does not accept.
    type(b, "a.qcow2");
    b.handle_key(Key{Key::Enter});
    EXPECT_EQ(b.notice(), "C:\\Images\\a.qcow2 is a file, not a folder.");
}

// q on the list leaves the browser as Esc does, never the whole wizard; in the field it is a
// letter of the path.
TEST(Browser, QLeavesTheBrowserLikeEsc) {
    DescribedPlaces p = places();
    Browser b = Browser::open(BrowserMode::Open, "C:\\Images", "", p);
    // Leaving is just an outcome handed to the caller and changes nothing in the browser, so the
    // same one can take the next key.
    EXPECT_TRUE(std::holds_alternative<BrowserLeaves>(b.handle_key(ch(U'q'))));
    EXPECT_TRUE(std::holds_alternative<BrowserLeaves>(b.handle_key(ch(U'Q'))));
    b.handle_key(Key{Key::Tab});  // to the path field
    EXPECT_TRUE(std::holds_alternative<BrowserStays>(b.handle_key(ch(U'q'))));
}

// However few rows are left, the selected row is among them, with marks for the rows hidden
// on either side; PageDown and PageUp land on rows that can be chosen.
TEST(Browser, RowsArePagedToKeepTheSelectionInView) {
    DescribedPlaces p = places();
    // disk00 to disk39 sort after clone.qcow2 and before vm.vmwarevm, which makes 47 rows, more
    // than any height tried below can hold.
    for (int i = 0; i < 40; ++i)
        p.folders["C:\\Images"].push_back(file(fmt::format("disk{:02}.img", i)));
    Browser b = Browser::open(BrowserMode::Open, "C:\\Images", "", p);
    // disk00 is at row 6, after the parent, two folders and three images, so 30 steps from row 0
    // end on disk24.
    for (int i = 0; i < 30; ++i)  // from the parent row past two folders and three images
        b.handle_key(Key{Key::Down});
    for (const int rows : {31, 8, 6}) {
        const auto lines = lay_out(b.paged(100), rows);
        ASSERT_LE(lines.size(), static_cast<std::size_t>(rows)) << rows;
        const std::string all = fmt::format("{}", fmt::join(lines, "\n"));
        EXPECT_NE(all.find("> disk24.img"), std::string::npos) << all;
        EXPECT_NE(all.find("more above"), std::string::npos) << all;
        EXPECT_NE(all.find("more below"), std::string::npos) << all;
        // The window is 100 columns wide and paged keeps 3 of them free.
        for (const std::string& line : lines)
            EXPECT_LE(visible_width(line), 97u) << line;
    }
    // Rows of files that cannot be chosen are stepped over.
    Browser save = Browser::open(BrowserMode::Save, "C:\\Images", "clone.qcow2", p);
    // The note is at row 3 and the parent row right below it, so the first search downwards
    // succeeds.
    save.select_row(3, +1);  // the note above the existing files
    EXPECT_TRUE(save.rows()[save.selection()].selectable());
    EXPECT_EQ(save.rows()[save.selection()].kind, BrowserRow::Parent);
    // Nothing follows the last row, so the search turns round and climbs past the existing images
    // to a folder.
    save.select_row(save.rows().size() - 1, +1);  // an existing file, nothing below it
    EXPECT_TRUE(save.rows()[save.selection()].selectable());
}

TEST(BrowseLocation, ParentsAndTypedPaths) {
    EXPECT_EQ(parent_of(BrowseLocation::folder("D:\\")), BrowseLocation::this_pc());
    EXPECT_EQ(parent_of(BrowseLocation::folder("D:\\a\\b")), BrowseLocation::folder("D:\\a"));
    EXPECT_EQ(parent_of(BrowseLocation::folder("D:\\a")), BrowseLocation::folder("D:\\"));
    EXPECT_EQ(parent_of(BrowseLocation::folder("\\\\nas\\vm\\")), BrowseLocation::host("nas"));
    EXPECT_EQ(parent_of(BrowseLocation::folder("/srv/x")), BrowseLocation::folder("/srv"));
    EXPECT_EQ(parent_of(BrowseLocation::folder("/")), BrowseLocation::this_pc());
    EXPECT_EQ(parent_description(BrowseLocation::folder("D:\\")), "D:\\");
    EXPECT_EQ(parent_description(BrowseLocation::folder("D:\\a\\b")), "b");
    EXPECT_EQ(normalise_path("d:"), "d:\\");
    EXPECT_EQ(normalise_path("D:\\a\\\\"), "D:\\a");
    EXPECT_EQ(normalise_path("/"), "/");
    EXPECT_EQ(server_only("\\\\nas\\vm"), std::nullopt);
    EXPECT_EQ(server_only("\\\\"), std::nullopt);
}

}  // namespace
}  // namespace kd
