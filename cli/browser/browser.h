// The file browser of the interactive mode: picks an existing image as a source (open mode) or
// a folder and name for a new image (save mode), walking drives, a server's shares and
// folders. Every question goes through BrowserQuestions, so a dead network path costs one
// notice, never a frozen console.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/browser/browse_location.h"
#include "cli/browser/browser_questions.h"
#include "cli/console/key.h"
#include "cli/console/paged_list.h"

namespace kd {

enum class BrowserMode { Open, Save };

struct BrowserRow {
    enum Kind {
        Parent,
        Drive,
        Share,
        SubFolder,
        Image,
        Existing,
        Network,
        FolderRow,
        NameRow,
        Create,
        Note
    };
    Kind kind = Note;
    std::string name;         // the root, share, folder or file name; the note's text
    std::string detail;       // the description shown beside the name
    BrowseLocation leads_to;  // Parent, Drive, Share, SubFolder
    std::string path;         // Image: the file's full path

    bool selectable() const { return kind != Existing && kind != Note; }
};

// What a key did to the browser.
struct BrowserStays {};
struct BrowserLeaves {};     // Escape: back to the screen before
struct BrowserWantsHelp {};  // the wizard's help overlay
struct BrowserChose {
    std::string path;
    std::string description;  // open mode: the image's short description
};
using BrowserOutcome =
    std::variant<BrowserStays, BrowserLeaves, BrowserWantsHelp, BrowserChose>;

class Browser {
  public:
    // Opens at `start_folder` when it answers as a folder, else at the drive list. In save mode
    // `default_name` ("clone.qcow2") is split at its last dot into the name and the fixed
    // extension.
    static Browser open(BrowserMode mode, const std::optional<std::string>& start_folder,
                        const std::string& default_name, BrowserQuestions& questions);

    BrowserOutcome handle_key(const Key& key);

    // The body below the wizard's header, in a window `width` columns wide: the browser's own
    // lines as the head, its rows as the list.
    PagedScreen paged(int width) const;
    // Selects row `index` when it can be chosen, else the nearest one that can, looking in
    // `direction` (+1 down, -1 up) first.
    void select_row(std::size_t index, int direction);
    std::string hint() const;

    // The folder to start from next time (nothing when not in a folder).
    std::optional<std::string> current_folder() const;

    BrowserMode mode() const { return mode_; }
    const BrowseLocation& location() const { return location_; }
    const std::vector<BrowserRow>& rows() const { return rows_; }
    std::size_t selection() const { return selection_; }
    bool list_focus() const { return list_focus_; }
    bool naming() const { return naming_; }
    const std::string& field() const { return field_; }
    const std::string& name() const { return name_; }
    const std::string& extension() const { return extension_; }
    const std::optional<std::string>& notice() const { return notice_; }
    // "{name}.{extension}"
    std::string new_file_name() const;

  private:
    Browser(BrowserMode mode, BrowserQuestions& questions) : mode_(mode), questions_(&questions) {}

    void go(BrowseLocation location);
    void load();
    void select_first();
    void move_selection(int step);
    BrowserOutcome enter_row();
    BrowserOutcome enter_field();
    BrowserOutcome choose_image(const std::string& path);
    BrowserOutcome choose_new_file();
    void start_naming();

    BrowserMode mode_;
    BrowserQuestions* questions_;
    BrowseLocation location_;
    std::vector<BrowserRow> rows_;
    std::size_t selection_ = 0;
    bool list_focus_ = true;
    bool naming_ = false;
    std::string field_;
    std::string name_;
    std::string extension_;
    std::optional<std::string> notice_;
};

}  // namespace kd
