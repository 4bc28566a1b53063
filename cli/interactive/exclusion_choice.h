// The exclusion tiers as the wizard's Options screen offers them: which tiers are on, the text
// that names them for the exclusion parser, and the text shown on the review. Kept behind this
// one header so that the wizard does not depend on how the copy engine stores its set.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace kd {

enum class ExclusionTier { System, Shadow, Cache };

inline constexpr std::array<ExclusionTier, 3> exclusion_tiers = {
    ExclusionTier::System, ExclusionTier::Shadow, ExclusionTier::Cache};

std::string_view tier_name(ExclusionTier tier);

class ExclusionChoice {
  public:
    // The command line's default: system and shadow.
    static ExclusionChoice defaults();
    // The tiers a `--exclude` text names: comma-separated, trimmed, ASCII case ignored, "none"
    // empties the set whatever else is given; an unknown piece gives nothing.
    static std::optional<ExclusionChoice> parse(std::string_view text);

    bool has(ExclusionTier tier) const { return on_[index(tier)]; }
    // The set with `tier` added or removed, re-read from its text as the command line would.
    ExclusionChoice toggled(ExclusionTier tier) const;

    // The `--exclude` text: the tiers comma-separated in tier order, or "none".
    std::string command_text() const;
    // The tiers joined by ", " in tier order, or "none".
    std::string description() const;

    friend bool operator==(const ExclusionChoice&, const ExclusionChoice&) = default;

  private:
    static std::size_t index(ExclusionTier tier) { return static_cast<std::size_t>(tier); }
    std::array<bool, 3> on_{};
};

}  // namespace kd
