/*
 * Wraps text in the wizard's colour sequences and a closing reset.
 */
#include "cli/interactive/screen_style.h"

#include <algorithm>

#include "cli/console/text.h"

namespace kd::style {

std::string coloured(std::string_view colour, std::string_view text) {
    if (colour.empty()) return std::string(text);
    return std::string(colour) + std::string(text) + std::string(reset);
}

std::string bold_line(std::string_view text) {
    return coloured(bold, text);
}

std::string highlighted(std::string_view text, int width) {
    // A negative width counts as zero; the cast alone would turn it into a huge one.
    return coloured(selected, pad_to(text, static_cast<std::size_t>(std::max(0, width))));
}

}  // namespace kd::style
