/*
 * Runs the prompt that picks one image from a numbered list. `choose_image` asks again until
 * `read_choice` returns nothing, which means quit, or a number within the list. Text that is not a
 * number comes back as 0, and as the list starts at 1, it gets the same retry as a number out of
 * range.
 */
#include "cli/commands/browse_choice.h"

#include <fmt/format.h>

#include <charconv>

#include "cli/console/console_io.h"
#include "cli/console/screen.h"
#include "cli/startup/exit_status.h"
#include "cli/startup/std_streams.h"
#include "core/diag/version.h"

namespace kd {
namespace {

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

std::optional<std::size_t> read_choice(std::string_view answer) {
    answer = trimmed(answer);
    if (answer == "q" || answer == "Q") return std::nullopt;
    // `std::from_chars` takes no plus sign, so one is removed first: "+3" reads as 3, while "++3"
    // gives 0.
    if (answer.starts_with('+')) answer.remove_prefix(1);
    std::size_t number = 0;
    const auto [end, error] = std::from_chars(answer.data(), answer.data() + answer.size(), number);
    // The whole answer has to be used up: "2x" stops at the x and gives 0, as does a number too
    // large for `std::size_t`.
    if (answer.empty() || error != std::errc() || end != answer.data() + answer.size()) return 0;
    return number;
}

int choose_image(const std::vector<FoundImage>& images) {
    for (;;) {
        write_console(fmt::format("Select an image [1-{}], or q to quit: ", images.size()));
        const std::optional<std::string> typed = read_line();
        if (!typed) return exit_status::failed;
        const std::optional<std::size_t> choice = read_choice(*typed);
        if (!choice) {
            say("Nothing selected.");
            return exit_status::success;
        }
        if (*choice >= 1 && *choice <= images.size()) {
            const std::string& path = images[*choice - 1].path;
            say("");
            say("Selected");
            say(fmt::format("    {}", path));
            say("");
            say("Next");
            say(fmt::format("    {} inspect \"{}\" --partitions", product_name, path));
            return exit_status::success;
        }
        say(fmt::format("  not a choice between 1 and {}.", images.size()));
    }
}

}  // namespace kd
