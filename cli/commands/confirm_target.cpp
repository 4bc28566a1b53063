/*
 * Decides whether a disk may be overwritten, from a typed answer or from --yes with a serial. A
 * typed answer is first compared with the disk's serial as it stands, then reduced by
 * normalise_answer and looked up among accepted_answers, which puts its own forms through the same
 * function so that both sides are spelled alike. The --yes path compares serials only and never
 * reads input. Whatever does not match counts as not confirmed.
 */
#include "cli/commands/confirm_target.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "cli/commands/endpoint.h"
#include "cli/console/console_io.h"
#include "cli/console/frame_drawing.h"
#include "cli/console/screen.h"
#include "cli/startup/std_streams.h"

namespace kd {
namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Works on A to Z only and ignores the locale; other bytes, such as those of UTF-8 text, pass
// unchanged.
char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// True for empty text as well. normalise_answer has removed trailing full stops before it asks, so
// the fraction it passes has at least one character.
bool all_digits(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// The same form as the first accepted answer, so typing back the size shown in the prompt confirms
// the disk.
std::string size_in_gib(std::uint64_t size) {
    return fmt::format("{:.1f}", static_cast<double>(size) / 1073741824.0);
}

}  // namespace

std::string normalise_answer(std::string_view text) {
    std::string out;
    for (const char c : trim_space(text)) {
        if (is_space(c)) continue;
        out += c == ',' ? '.' : ascii_lower(c);
    }
    // "b" has to come last: tried first, it would turn "931.5gib" into "931.5gi". The loop stops
    // after one unit, and "1tb" becomes "1t", which is no size.
    for (const std::string_view unit : {"bytes", "gib", "gb", "b"}) {
        if (out.ends_with(unit)) {
            out.resize(out.size() - unit.size());
            break;
        }
    }
    while (out.ends_with('.'))
        out.pop_back();
    const auto dot = out.find('.');
    // Text such as "1.2.3" is left alone, because what follows its first full stop is not all
    // digits. Whole numbers have no full stop and keep their zeros, so "1000" stays "1000".
    if (dot != std::string::npos && all_digits(std::string_view(out).substr(dot + 1))) {
        // 932.0 reads 932, 931.50 reads 931.5.
        while (out.ends_with('0') && out.size() > dot + 1)
            out.pop_back();
        if (out.size() == dot + 1) out.pop_back();
    }
    return out;
}

// For 1000204886016 bytes this gives 931.5, 1000.2, 932, 1000 and the count itself. Small sizes
// can give the same text twice, which does not matter to a lookup.
std::vector<std::string> accepted_answers(std::uint64_t size) {
    const double gib = static_cast<double>(size) / 1073741824.0;
    const double gb = static_cast<double>(size) / 1e9;
    const std::string forms[] = {
        fmt::format("{:.1f}", gib),
        fmt::format("{:.1f}", gb),
        fmt::format("{:.0f}", std::round(gib)),
        fmt::format("{:.0f}", std::round(gb)),
        std::to_string(size),
    };
    std::vector<std::string> out;
    for (const std::string& f : forms)
        out.push_back(normalise_answer(f));
    return out;
}

bool serial_matches(std::string_view given, std::string_view serial) {
    given = trim_space(given);
    serial = trim_space(serial);
    // The lengths must agree, so the beginning of a serial is not enough.
    return given.size() == serial.size() && std::ranges::equal(given, serial, [](char a, char b) {
               return ascii_lower(a) == ascii_lower(b);
           });
}

bool confirm_target(const DiskIdentity& target, bool yes,
                    const std::optional<std::string>& target_serial) {
    const std::uint32_t n = target.number;
    // Each way through this branch returns, so a failed --yes never falls back to the prompt.
    if (yes) {
        say("");
        if (!target_serial) {
            say("--yes requires --target-serial. It is deliberately not enough on its own.");
            return false;
        }
        if (!target.serial) {
            say(fmt::format(
                "disk:{} reports no serial, so --target-serial cannot be matched against it.", n));
            return false;
        }
        if (serial_matches(*target_serial, *target.serial)) {
            say(fmt::format("--yes accepted: --target-serial matches disk:{}.", n));
            return true;
        }
        say(fmt::format("--target-serial does not match disk:{}.", n));
        return false;
    }
    // Piped or redirected input is turned away before anything is read, even if it holds the right
    // answer.
    if (!is_console(sys::StdHandle::Input)) {
        say("");
        say("This step needs a terminal so the confirmation can be typed.");
        say("Run it from a console, or use --dry-run to see the plan.");
        return false;
    }

    Screen& s = screen();
    say("");
    s.set_attention("waiting for confirmation input, then Enter");
    say(fmt::format("  disk:{} is {} GiB.", n, size_in_gib(target.size_bytes)));
    say("  Type that size to confirm the target disk.");
    say("");
    const std::string prompt = fmt::format("  Confirm disk:{} > ", n);
    if (s.frame_up()) {
        // Drawn inside the panel so that the typed text shows there.
        write_console(
            fmt::format("\r{}{}{}│\x1b[0m {}", green_bar,
                        std::string(static_cast<std::size_t>(std::max(0, s.panel_left() - 1)), ' '),
                        frame_colour(s.frame_state()), prompt));
    } else {
        write_console(prompt);
    }
    const std::optional<std::string> typed = read_line();
    // Input ended before a line was read; this counts as not confirmed, with no further message.
    if (!typed) return false;
    s.set_attention("working...");

    const std::string answer = normalise_answer(*typed);
    const std::vector<std::string> accepted = accepted_answers(target.size_bytes);
    // Enter alone, or a bare unit such as "GiB", leaves nothing to compare. Without this check a
    // blank line would match a serial that is blank after trimming.
    if (!answer.empty()) {
        // Compares the raw text, since normalising would damage a serial: one ending in B would
        // lose that letter as a unit.
        if (target.serial && serial_matches(*typed, *target.serial)) return true;
        if (std::ranges::find(accepted, answer) != accepted.end()) return true;
    }
    say(fmt::format("That does not identify disk:{}.", n));
    return false;
}

}  // namespace kd
