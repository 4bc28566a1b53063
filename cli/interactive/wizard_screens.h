// The wizard's screens: what each shows for a window of a given size, and what each key does.
#pragma once

#include <string>
#include <vector>

#include "cli/console/key.h"
#include "cli/console/paged_list.h"
#include "cli/interactive/wizard_state.h"

namespace kd {

// Exactly `height` lines, each `width`-1 columns: border, body, separator, key hint, border.
std::vector<std::string> render_wizard(const WizardState& state, const WizardFacts& facts,
                                       int width, int height);

// The body of the current screen (the help aside) as a head and a paged list: what is drawn
// and what PageUp / PageDown move through.
PagedScreen wizard_body(const WizardState& state, const WizardFacts& facts, int width);

// The hint row with a notice in its place (what the console waits for), framed for the width.
std::string wizard_notice_row(std::string_view text, int width);

// How far the help can scroll in a window of this size: its last line then shows at the bottom.
std::size_t help_offset_limit(int width, int height);

// Whether the chosen target disk is one the safety rules refuse (the running system's, this
// program's, or the source): the review then offers no start.
bool review_refuses_target(const WizardState& state, const WizardFacts& facts);

// The footer's key hint for the current screen.
std::string wizard_hint(const WizardState& state);

enum class WizardStep { Continue, Quit, Start };

WizardStep handle_wizard_key(WizardState& state, const Key& key, const WizardFacts& facts,
                             const WizardServices& services);

// "disk:{}  {}  {}" (number, size, model), "(no disk)", or the image path.
std::string endpoint_description(const WizardEndpoint& endpoint, const WizardFacts& facts);

// A row of the TargetFormat screen: a format, written compressed or not.
struct FormatChoice {
    ImageFormat format;
    bool compressed = false;
    friend bool operator==(const FormatChoice&, const FormatChoice&) = default;
};

// The rows of the TargetFormat screen, in order: the nine formats, then the two compressed kinds.
const std::vector<FormatChoice>& format_rows();
// What a row shows: the format's name, and the use it serves.
std::string_view choice_name(FormatChoice choice);
std::string_view choice_use(FormatChoice choice);
// The extension a new image of `format` is given.
std::string_view format_extension(ImageFormat format);

}  // namespace kd
