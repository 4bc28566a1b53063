/*
 * Runs a keyboard file picker as a small state machine made of a location, the rows built for it,
 * a selected row and a text field. handle_key sends a key to the field or to the list, depending
 * on which has the focus, and returns what the caller should do next. A move to another place
 * passes through go, which clears the notice, rebuilds the rows and reselects; accepting a new
 * name rebuilds them through load alone. Rows hold copies of the location and the name, so load
 * has to run after either changes, and whoever calls it must then put the selection on a
 * selectable row. A question that fails leaves its message in notice_ and the browser running.
 */
#include "cli/browser/browser.h"

#include <fmt/format.h>

#include <algorithm>

#include "cli/browser/image_names.h"
#include "cli/console/text.h"
#include "core/diag/exe_info.h"
#include "core/image/partial_image.h"

namespace kd {
namespace {

// A file's row (built field by field: an aggregate with an empty location in it trips a
// false "maybe uninitialized" in optimised builds).
BrowserRow file_row(BrowserRow::Kind kind, std::string name, std::string detail,
                    std::string path) {
    BrowserRow row;
    row.kind = kind;
    row.name = std::move(name);
    row.detail = std::move(detail);
    row.path = std::move(path);
    return row;
}

// Folds A to Z and nothing else. The bytes of a multi-byte UTF-8 character lie outside that range
// and pass through unchanged, so "É" and "é" stay different.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Decides just how a row is marked: "Clone.QCOW2" matches "clone.qcow2". Whether a name is taken
// is asked of probe_path in choose_new_file.
bool same_name(std::string_view a, std::string_view b) {
    return lower_ascii(a) == lower_ascii(b);
}

// The typed text without surrounding white space and double quotes.
std::string cleaned_field(std::string_view text) {
    // Blanks and quotes go in any mix from both ends, so a pasted "C:\my disks" with its quotes
    // and stray blanks becomes the bare path. Blanks inside the path stay.
    auto strip = [](std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '"'))
            s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '"'))
            s.remove_suffix(1);
        return s;
    };
    return std::string(strip(text));
}

// Removes one UTF-8 code point, not one byte. For "é" (C3 A9) pos starts at A9, a continuation
// byte of the form 10xxxxxx, steps back to C3, and both bytes go. Removing just the last byte
// would leave a broken sequence in the field.
void drop_last_character(std::string& text) {
    if (text.empty()) return;
    std::size_t pos = text.size() - 1;
    while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80)
        --pos;
    text.erase(pos);
}

}  // namespace

Browser Browser::open(BrowserMode mode, const std::optional<std::string>& start_folder,
                      const std::string& default_name, BrowserQuestions& questions) {
    // The browser stores the address of questions, so that object must outlive it.
    Browser b(mode, questions);
    if (mode == BrowserMode::Save) {
        // Without a dot, find_last_of returns npos: substr then takes the whole name and the
        // extension stays empty. "my.disk.qcow2" gives "my.disk" and "qcow2".
        const auto dot = default_name.find_last_of('.');
        b.name_ = default_name.substr(0, dot);
        if (dot != std::string::npos) b.extension_ = default_name.substr(dot + 1);
    }
    BrowseLocation start = BrowseLocation::this_pc();
    // A start folder that is gone or does not answer is dropped without a notice, and the drive
    // list opens instead.
    if (start_folder && questions.probe_path(*start_folder).kind == PathAnswer::Folder)
        start = BrowseLocation::folder(*start_folder);
    b.go(start);
    return b;
}

std::string Browser::new_file_name() const {
    return extension_.empty() ? name_ : name_ + "." + extension_;
}

// The drive list and a server's share list have no folder path to hand back as a start folder.
std::optional<std::string> Browser::current_folder() const {
    if (location_.kind != BrowseLocation::Path) return std::nullopt;
    return location_.text;
}

// The location comes by value because callers pass the leads_to of a row, and load destroys that
// row when it clears rows_.
void Browser::go(BrowseLocation location) {
    location_ = std::move(location);
    // Cleared before load, since load may set a notice of its own that has to survive.
    notice_.reset();
    load();
    select_first();
}

// Rebuilds rows_ from the location, leaving selection_ alone. Each kind of place gets at least one
// selectable row whatever the questions answer, so the user can still move on after a failure.
void Browser::load() {
    rows_.clear();
    switch (location_.kind) {
        case BrowseLocation::ThisPc:
            for (DriveEntry& d : questions_->list_drives())
                rows_.push_back(
                    {BrowserRow::Drive, d.root, d.description, BrowseLocation::folder(d.root), {}});
            rows_.push_back({BrowserRow::Network, {}, {}, {}, {}});
            return;
        case BrowseLocation::Host: {
            // Added before the server is asked: if the shares cannot be listed, this row remains
            // as the way back.
            rows_.push_back({BrowserRow::Parent, {}, "This PC", BrowseLocation::this_pc(), {}});
            auto shares = questions_->list_shares(location_.text);
            if (!shares) {
                notice_ = shares.error();
                return;
            }
            for (ShareEntry& s : *shares)
                rows_.push_back(
                    {BrowserRow::Share, s.name, s.remark, BrowseLocation::folder(s.unc), {}});
            return;
        }
        case BrowseLocation::Path:
            break;
    }
    const bool save = mode_ == BrowserMode::Save;
    if (save) {
        // These rows come ahead of the parent row, so in save mode Backspace finds no parent at
        // the front of a folder's list and does nothing.
        rows_.push_back({BrowserRow::FolderRow, location_.text, {}, {}, {}});
        rows_.push_back({BrowserRow::NameRow, name_, {}, {}, {}});
        rows_.push_back({BrowserRow::Create, new_file_name(), {}, {}, {}});
        rows_.push_back({BrowserRow::Note, "--- already in this folder ---", {}, {}, {}});
    }
    const BrowseLocation up = parent_of(location_);
    rows_.push_back({BrowserRow::Parent, {}, parent_description(up), up, {}});

    auto entries = questions_->list_folder(location_.text);
    if (!entries) {
        notice_ = entries.error();
        return;
    }
    std::vector<FolderEntry> folders, images;
    for (FolderEntry& e : *entries) {
        // The parent row already stands for "..", and "." would lead back to the same place.
        if (e.name == "." || e.name == "..") continue;
        // A folder whose name marks it as an image, such as "vm.vmwarevm", is listed among the
        // images instead of being entered. A directory that cannot be entered, such as a link,
        // matches neither branch and is left out.
        if (e.is_enterable_folder() && !is_image_folder_name(e.name))
            folders.push_back(std::move(e));
        else if (e.is_directory() ? e.is_enterable_folder() && is_image_folder_name(e.name)
                                  : is_image_file_name(e.name))
            images.push_back(std::move(e));
    }
    // The sort is not stable, so two names that differ just in ASCII case, where a file system
    // allows both, come in no fixed order.
    const auto by_name = [](const FolderEntry& a, const FolderEntry& b) {
        return lower_ascii(a.name) < lower_ascii(b.name);
    };
    std::ranges::sort(folders, by_name);
    std::ranges::sort(images, by_name);
    for (FolderEntry& f : folders)
        rows_.push_back({BrowserRow::SubFolder,
                         f.name,
                         {},
                         BrowseLocation::folder(join_path(location_.text, f.name)),
                         {}});
    for (FolderEntry& f : images) {
        const std::string path = join_path(location_.text, f.name);
        if (save) {
            // The clash is tested first, so the image that bears the new name is not opened merely
            // to describe it.
            const std::string detail = same_name(f.name, new_file_name())
                                           ? "already here - pick another name"
                                           : questions_->describe_image(path, f.size);
            rows_.push_back(file_row(BrowserRow::Existing, f.name, detail, path));
        } else {
            rows_.push_back(file_row(BrowserRow::Image, f.name,
                                     questions_->describe_image(path, f.size), path));
        }
    }
}

// The selection rests on row 0 if nothing can be selected, which for an empty list is not a valid
// index; enter_row checks for that.
void Browser::select_first() {
    selection_ = 0;
    const auto first = std::ranges::find_if(rows_, &BrowserRow::selectable);
    if (first != rows_.end()) selection_ = static_cast<std::size_t>(first - rows_.begin());
}

// Steps over rows that cannot be chosen and stops at the ends without wrapping. If no selectable
// row lies that way, selection_ keeps its value, which select_row relies on to notice a failed
// search.
void Browser::move_selection(int step) {
    for (std::size_t i = selection_;;) {
        // Tested before the subtraction, because i is unsigned and 0 - 1 would wrap to a huge
        // index.
        if (step < 0 && i == 0) return;
        i = step < 0 ? i - 1 : i + 1;
        if (i >= rows_.size()) return;
        if (rows_[i].selectable()) {
            selection_ = i;
            return;
        }
    }
}

void Browser::select_row(std::size_t index, int direction) {
    if (rows_.empty()) return;
    index = std::min(index, rows_.size() - 1);
    if (rows_[index].selectable()) {
        selection_ = index;
        return;
    }
    // The search starts from the row asked for, even though it cannot be chosen itself. With the
    // note at row 3 and direction +1 it ends on the parent row at 4.
    selection_ = index;
    const std::size_t before = selection_;
    move_selection(direction);
    if (selection_ == before) move_selection(-direction);
    // Reached when both searches came back empty-handed; a direction of 0, for instance, looks
    // downwards twice.
    if (!rows_[selection_].selectable()) select_first();
}

// The field starts with the present name for editing. The extension is left out, as new_file_name
// adds it back.
void Browser::start_naming() {
    naming_ = true;
    field_ = name_;
    list_focus_ = false;
}

BrowserOutcome Browser::handle_key(const Key& key) {
    // Tested before the focus, so Escape leaves from the field as well as from the list.
    if (key.kind == Key::Escape) return BrowserLeaves{};
    if (!list_focus_) {
        switch (key.kind) {
            // While the field has the focus, letters such as q, h and ? are text and not commands.
            case Key::Char:
                field_ += utf8(key.character);
                return BrowserStays{};
            // A blank arrives as its own kind of key, not as a Char, so it needs its own case.
            case Key::Space:
                field_ += ' ';
                return BrowserStays{};
            case Key::Backspace:
                drop_last_character(field_);
                return BrowserStays{};
            case Key::Tab:
                list_focus_ = true;
                return BrowserStays{};
            case Key::Enter:
                return enter_field();
            default:
                return BrowserStays{};
        }
    }
    switch (key.kind) {
        case Key::Up:
            move_selection(-1);
            break;
        case Key::Down:
            move_selection(+1);
            break;
        case Key::Home:
            select_first();
            break;
        case Key::End:
            // Here i is one past the row being tested, which lets the unsigned counter stop at 0.
            // The break inside leaves the loop, not the switch.
            for (std::size_t i = rows_.size(); i > 0; --i)
                if (rows_[i - 1].selectable()) {
                    selection_ = i - 1;
                    break;
                }
            break;
        case Key::Backspace:
            if (!rows_.empty() && rows_.front().kind == BrowserRow::Parent)
                go(rows_.front().leads_to);
            break;
        case Key::Tab:
            list_focus_ = false;
            break;
        // A new file's name belongs to a folder, so the key does nothing on the drive list or a
        // share list.
        case Key::Space:
            if (mode_ == BrowserMode::Save && location_.kind == BrowseLocation::Path)
                start_naming();
            break;
        case Key::Enter:
            return enter_row();
        case Key::Char:
            if (key.character == '?' || key.character == 'h' || key.character == 'H')
                return BrowserWantsHelp{};
            // q leaves the browser as Esc does: a user typing a path without Tab first must not
            // lose every choice of the wizard.
            if (key.character == 'q' || key.character == 'Q') return BrowserLeaves{};
            break;
        default:
            break;
    }
    return BrowserStays{};
}

BrowserOutcome Browser::enter_row() {
    if (selection_ >= rows_.size()) return BrowserStays{};
    // A copy, because go rebuilds rows_ and the original row does not survive that.
    const BrowserRow row = rows_[selection_];
    switch (row.kind) {
        case BrowserRow::Parent:
        case BrowserRow::Drive:
        case BrowserRow::Share:
        case BrowserRow::SubFolder:
            go(row.leads_to);
            return BrowserStays{};
        case BrowserRow::Image:
            return choose_image(row.path);
        case BrowserRow::Create:
            return choose_new_file();
        case BrowserRow::Network:
            field_ = "\\\\";
            list_focus_ = false;
            return BrowserStays{};
        case BrowserRow::FolderRow:
            // Without this, Enter would take the folder path in the field for a file name.
            naming_ = false;
            field_ = location_.text;
            list_focus_ = false;
            return BrowserStays{};
        case BrowserRow::NameRow:
            start_naming();
            return BrowserStays{};
        case BrowserRow::Existing:
        case BrowserRow::Note:
            return BrowserStays{};
    }
    return BrowserStays{};
}

// While naming, the text is a file name. Otherwise it is tried in turn as a server, as a name
// inside the current folder and as a path. A refusal leaves the text and the focus in the field,
// so the user can correct it.
BrowserOutcome Browser::enter_field() {
    std::string text = cleaned_field(field_);
    if (naming_) {
        // This call can also change text: cleaned_field strips no dots, yet "..hidden" ends up as
        // "hidden". name_ must therefore be taken after it.
        if (auto problem = file_name_problem(text)) {
            notice_ = *problem;
            return BrowserStays{};
        }
        name_ = text;
        naming_ = false;
        list_focus_ = true;
        // go would jump back to the first row. Here the folder is the same, so the old index still
        // fits unless the folder's content changed meanwhile, hence the clamp and the check that
        // the row can be chosen.
        const std::size_t kept = selection_;
        notice_.reset();
        load();
        selection_ = std::min(kept, rows_.empty() ? 0 : rows_.size() - 1);
        if (!rows_.empty() && !rows_[selection_].selectable()) select_first();
        return BrowserStays{};
    }
    // Comes before the probe, since a server name alone opens a list of shares and not a folder.
    if (auto host = server_only(text)) {
        list_focus_ = true;
        field_.clear();
        go(BrowseLocation::host(*host));
        return BrowserStays{};
    }
    if (text.empty()) return BrowserStays{};
    // In save mode "zoo" typed in C:\Images means C:\Images\zoo. On the drive list or a share list
    // there is no folder to join it to.
    if (mode_ == BrowserMode::Save && is_bare_name(text)) {
        if (location_.kind != BrowseLocation::Path) {
            notice_ = "open a folder first, then name the file.";
            return BrowserStays{};
        }
        text = join_path(location_.text, text);
    }
    const std::string path = normalise_path(text);
    const PathAnswer answer = questions_->probe_path(path);
    switch (answer.kind) {
        case PathAnswer::Folder:
            list_focus_ = true;
            field_.clear();
            go(BrowseLocation::folder(path));
            return BrowserStays{};
        case PathAnswer::NoAnswer:
        case PathAnswer::Unreadable:
            notice_ = answer.message;
            return BrowserStays{};
        // In save mode the field leads to folders, so an existing file is refused here; in open
        // mode typing its path picks it just as its row would.
        case PathAnswer::File:
            if (mode_ == BrowserMode::Open) return choose_image(path);
            notice_ = path + " is a file, not a folder.";
            return BrowserStays{};
    }
    return BrowserStays{};
}

// The image is opened before it is accepted, so one that does not open keeps the user here with
// the reason, whether it came from a row or from the field.
BrowserOutcome Browser::choose_image(const std::string& path) {
    auto opened = questions_->open_image(path);
    if (!opened) {
        notice_ = opened.error();
        return BrowserStays{};
    }
    return BrowserChose{path, *opened};
}

BrowserOutcome Browser::choose_new_file() {
    // Refused here, where the operator can pick another name, rather than by the run: an image
    // never replaces a file or folder, nor one a run left under its unfinished name.
    const std::string path = join_path(location_.text, new_file_name());
    // Both names must be free: the final one and the one partial_name derives from it, such as
    // A.qcow2.partial for A.qcow2.
    for (const std::string& taken : {path, partial_name(path)}) {
        const PathAnswer there = questions_->probe_path(taken);
        // Silence is no proof that the name is free, so it refuses too. Unreadable passes, because
        // a name that does not exist has no answer kind of its own.
        if (there.kind == PathAnswer::NoAnswer) {
            notice_ = there.message;
            return BrowserStays{};
        }
        if (there.kind == PathAnswer::Folder || there.kind == PathAnswer::File) {
            notice_ = fmt::format("{} is already in this folder{}: choose another name. An "
                                  "existing file is never overwritten.",
                                  taken == path ? new_file_name()
                                                : partial_name(new_file_name()),
                                  taken == path ? "" : " (an image a run did not finish)");
            return BrowserStays{};
        }
    }
    return BrowserChose{path, {}};
}

}  // namespace kd
