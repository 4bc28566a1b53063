/*
 * Holds a set of exclusion tiers as one flag per tier and converts it to and from text. The parser
 * is the centre: the default set and every toggle go through it, and the text written for the
 * command line is text it accepts.
 */
#include "cli/interactive/exclusion_choice.h"

#include "cli/commands/endpoint.h"

namespace kd {

std::string_view tier_name(ExclusionTier tier) {
    switch (tier) {
        case ExclusionTier::System:
            return "system";
        case ExclusionTier::Shadow:
            return "shadow";
        case ExclusionTier::Cache:
            return "cache";
    }
    return "";
}

ExclusionChoice ExclusionChoice::defaults() {
    // Both names are known tiers, so the parse cannot fail and the result can be dereferenced.
    return *parse("system,shadow");
}

std::optional<ExclusionChoice> ExclusionChoice::parse(std::string_view text) {
    ExclusionChoice out;
    while (true) {
        const auto comma = text.find(',');
        std::string piece(trim_space(text.substr(0, comma)));
        for (char& c : piece)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // Returns at once, so "system,none" gives the empty set and pieces after "none" are not
        // looked at; an unknown piece before it has already failed the parse.
        if (piece == "none") return ExclusionChoice{};
        // An empty piece is accepted and adds nothing, so "system,,cache" and a trailing comma
        // both parse, and an empty text gives the empty set.
        bool known = piece.empty();
        for (ExclusionTier tier : exclusion_tiers)
            if (piece == tier_name(tier)) {
                // A tier named twice just sets its flag again.
                out.on_[index(tier)] = true;
                known = true;
            }
        if (!known) return std::nullopt;
        if (comma == std::string_view::npos) return out;
        text.remove_prefix(comma + 1);
    }
}

ExclusionChoice ExclusionChoice::toggled(ExclusionTier tier) const {
    ExclusionChoice wanted = *this;
    wanted.on_[index(tier)] = !on_[index(tier)];
    // Through the text, as the command line's --exclude goes, so both read the same set.
    return parse(wanted.command_text()).value_or(wanted);
}

std::string ExclusionChoice::command_text() const {
    std::string out;
    for (ExclusionTier tier : exclusion_tiers) {
        if (!has(tier)) continue;
        if (!out.empty()) out += ',';
        out += tier_name(tier);
    }
    return out.empty() ? "none" : out;
}

std::string ExclusionChoice::description() const {
    std::string out;
    for (ExclusionTier tier : exclusion_tiers) {
        if (!has(tier)) continue;
        if (!out.empty()) out += ", ";
        out += tier_name(tier);
    }
    return out.empty() ? "none" : out;
}

}  // namespace kd
