#include "core/exclude/exclusion_set.h"

#include <fmt/format.h>

namespace kd {

namespace {

constexpr std::array<std::string_view, 3> system_entries{"pagefile.sys", "swapfile.sys",
                                                         "hiberfil.sys"};
constexpr std::array<std::string_view, 1> shadow_entries{"System Volume Information\\"};
constexpr std::array<std::string_view, 7> cache_entries{
    "$Recycle.Bin\\",
    "Windows\\Temp\\",
    "Windows\\SoftwareDistribution\\Download\\",
    "Windows\\Prefetch\\",
    "ProgramData\\Microsoft\\Network\\Downloader\\",
    "ProgramData\\Microsoft\\Windows\\WER\\ReportQueue\\",
    "ProgramData\\Microsoft\\Windows\\WER\\ReportArchive\\"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

std::string_view tier_name(ExclusionTier tier) {
    switch (tier) {
        case ExclusionTier::System: return "system";
        case ExclusionTier::Shadow: return "shadow";
        case ExclusionTier::Cache: return "cache";
    }
    return "";
}

std::span<const std::string_view> tier_entries(ExclusionTier tier) {
    switch (tier) {
        case ExclusionTier::System: return system_entries;
        case ExclusionTier::Shadow: return shadow_entries;
        case ExclusionTier::Cache: return cache_entries;
    }
    return {};
}

std::string ExclusionSet::text() const {
    std::string out;
    for (ExclusionTier t : all_exclusion_tiers) {
        if (!contains(t)) continue;
        if (!out.empty()) out += ", ";
        out += tier_name(t);
    }
    return out.empty() ? "none" : out;
}

std::expected<ExclusionSet, std::string> parse_exclusions(std::string_view text) {
    ExclusionSet set;
    while (true) {
        const std::size_t comma = text.find(',');
        const std::string piece = ascii_lower(trim(text.substr(0, comma)));
        if (piece == "none") return ExclusionSet{};
        if (piece == "system") {
            set.add(ExclusionTier::System);
        } else if (piece == "shadow") {
            set.add(ExclusionTier::Shadow);
        } else if (piece == "cache") {
            set.add(ExclusionTier::Cache);
        } else if (!piece.empty()) {
            return std::unexpected(fmt::format(
                "unknown exclusion tier {}. Known tiers: system, shadow, cache, none", piece));
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return set;
}

}  // namespace kd
