// What the wizard knows while the operator moves through its screens.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/browser/browser.h"
#include "cli/commands/clone_request.h"
#include "core/exclude/exclusion_set.h"
#include "core/image/image_format.h"
#include "core/volume/volume_info.h"
#include "core/win/disk_identity.h"
#include "core/win/host_disks.h"

namespace kd {

// In this order. Resume is offered after Source when an interrupted run of that source is found.
enum class WizardScreen {
    Source,
    SourceBrowse,
    Target,
    TargetFormat,
    TargetSave,
    Options,
    Review,
    Resume
};

// The name written in the debug trace.
std::string_view screen_name(WizardScreen screen);

// A source or target: a disk of the list (by its index there) or an image path.
struct WizardEndpoint {
    std::optional<std::size_t> disk;
    std::string path;
    // An image source's short description, a new image's "{format} - a new file, ...".
    std::string description;

    static WizardEndpoint of_disk(std::size_t index) { return {index, {}, {}}; }
    bool is_disk() const { return disk.has_value(); }
};

// Why the chosen target disk cannot be written.
struct TargetObjection {
    std::string text;
    std::string detail;
};

// The machine as it was when the wizard started; not read again while it runs.
struct WizardFacts {
    std::vector<DiskIdentity> disks;
    std::vector<VolumeInfo> volumes;
    HostDisks hosts;
    std::string banner;      // "Korvadisk v..."
    std::string build_date;  // empty when unknown
    // The interrupted runs whose ledgers lie beside the program, newest first.
    std::vector<std::shared_ptr<const ResumeFrom>> unfinished;
};

// The checks and questions the wizard leaves to others, so that its screens can be exercised
// without a machine behind them.
struct WizardServices {
    // Judges the chosen target disk against the chosen source.
    std::function<std::optional<TargetObjection>(const WizardEndpoint& source,
                                                 std::size_t target_disk)>
        judge_target;
    BrowserQuestions* questions = nullptr;
};

struct WizardState {
    WizardScreen screen = WizardScreen::Source;
    std::size_t selection = 0;
    bool help_shown = false;
    std::size_t help_offset = 0;
    WizardEndpoint source = WizardEndpoint::of_disk(0);
    WizardEndpoint target = WizardEndpoint::of_disk(0);
    std::optional<TargetObjection> objection;
    ImageFormat format = ImageFormat::Qcow2;
    bool compressed = false;  // the format written compressed (qcow2, streamOptimized VMDK)
    ExclusionSet exclusions = default_exclusions();
    bool verify = true;
    bool read_back = false;
    bool delta = false;
    bool hold = false;
    bool online_after = false;
    bool debug_trace = false;
    // The interrupted run (of facts.unfinished) found for the source, and whether the operator
    // chose to resume it: the review then shows that run's target and options.
    std::optional<std::size_t> unfinished;
    bool resume = false;
    std::optional<Browser> browser;
    // Where the browser was last; it opens there again.
    std::optional<std::string> browse_folder;
    // The window the screen was last drawn for (how far the help can scroll).
    int width = 80;
    int height = 25;
};

// The state at start: the target on the first disk without a mounted volume (disk 0 when each
// has one).
WizardState initial_state(const WizardFacts& facts);

// Whether a volume lies (at least partly) on disk `number`.
bool on_disk(const VolumeInfo& volume, std::uint32_t number);

}  // namespace kd
