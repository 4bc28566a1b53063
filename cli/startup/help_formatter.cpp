/*
 * Lays out options, subcommands and descriptions for CLI11, which calls these overrides while it
 * builds the help. The detail level given at construction decides between the library's column
 * layout and wrapped paragraphs under each option.
 */
#include "cli/startup/help_formatter.h"

#include <cstring>
#include <sstream>

#include "cli/startup/help_texts.h"

namespace kd {
namespace {

constexpr const char* long_indent = "          ";

constexpr std::size_t long_width = 100;

// Each line of the text indented and word-wrapped to the help width; empty lines stay empty.
std::string indent_paragraphs(const std::string& text) {
    std::string out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) {
            out += "\n";
            continue;
        }
        // Reading by words collapses runs of spaces, so alignment inside a help text is lost.
        std::istringstream words(line);
        std::string current;
        for (std::string word; words >> word;) {
            // The indent takes 10 of the 100 columns, leaving 90. With 84 characters in the line,
            // a 5-letter word fits exactly (10+84+1+5=100) and a 6-letter one starts a new line. A
            // word longer than 90 is not split.
            if (!current.empty() && std::strlen(long_indent) + current.size() + 1 + word.size() > long_width) {
                out += long_indent + current + "\n";
                current.clear();
            }
            current += current.empty() ? word : " " + word;
        }
        out += long_indent + current + "\n";
    }
    return out;
}

}  // namespace

std::string HelpFormatter::make_option(const CLI::Option* opt, bool is_positional) const {
    if (detail_ == HelpDetail::Short) return CLI::Formatter::make_option(opt, is_positional);
    std::string out = "  " + make_option_name(opt, is_positional) + make_option_opts(opt) + "\n";
    const std::string desc = make_option_desc(opt);
    if (!desc.empty()) out += indent_paragraphs(desc);
    return out + "\n";
}

// Subcommands get the short form at both detail levels, since the list shows them side by side in
// columns.
std::string HelpFormatter::make_subcommand(const CLI::App* sub) const {
    std::stringstream out;
    CLI::detail::format_help(out, sub->get_name(), help::short_help(sub->get_description()),
                             column_width_);
    return out.str();
}

// A null parent marks the top-level program.
std::string HelpFormatter::make_description(const CLI::App* app) const {
    const std::string desc = app->get_description();
    if (desc.empty()) return {};
    // The program's own about text is shown as it stands; a subcommand's follows the detail.
    const bool subcommand = app->get_parent() != nullptr;
    const std::string text =
        subcommand && detail_ == HelpDetail::Short ? help::short_help(desc) : desc;
    return text + "\n";
}

}  // namespace kd
