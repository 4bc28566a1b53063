/*
 * Cuts the one-line form of a help text out of its long form.
 */
#include "cli/startup/help_texts.h"

namespace kd::help {

std::string short_help(std::string_view long_help) {
    // Without an empty line find gives npos, and substr then takes the whole text.
    std::string_view first = long_help.substr(0, long_help.find("\n\n"));
    if (!first.empty() && first.back() == '.') first.remove_suffix(1);
    return std::string(first);
}

}  // namespace kd::help
