// The tiers of disposable files an operator can leave out of a clone, and their text form.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kd {

// In display order.
enum class ExclusionTier : std::uint8_t { System, Shadow, Cache };
inline constexpr std::array<ExclusionTier, 3> all_exclusion_tiers{
    ExclusionTier::System, ExclusionTier::Shadow, ExclusionTier::Cache};

std::string_view tier_name(ExclusionTier tier);  // "system", "shadow", "cache"

// The tier's entries relative to a volume root; one ending in a backslash is a folder.
std::span<const std::string_view> tier_entries(ExclusionTier tier);

class ExclusionSet {
  public:
    void add(ExclusionTier tier) { bits_ |= bit(tier); }
    void remove(ExclusionTier tier) { bits_ &= static_cast<std::uint8_t>(~bit(tier)); }
    bool contains(ExclusionTier tier) const { return (bits_ & bit(tier)) != 0; }
    bool empty() const { return bits_ == 0; }
    // The tiers in tier order joined by ", ", or "none".
    std::string text() const;
    friend bool operator==(const ExclusionSet&, const ExclusionSet&) = default;

  private:
    static std::uint8_t bit(ExclusionTier t) {
        return static_cast<std::uint8_t>(1u << static_cast<unsigned>(t));
    }
    std::uint8_t bits_ = 0;
};

// What is left out unless the operator says otherwise: system and shadow.
inline ExclusionSet default_exclusions() {
    ExclusionSet set;
    set.add(ExclusionTier::System);
    set.add(ExclusionTier::Shadow);
    return set;
}

// The `--exclude` text as a set: comma-separated tier names, any ASCII case, white space
// trimmed; "none" anywhere gives the empty set. An unknown piece gives the message to print.
std::expected<ExclusionSet, std::string> parse_exclusions(std::string_view text);

}  // namespace kd
