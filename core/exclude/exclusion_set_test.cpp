#include "core/exclude/exclusion_set.h"

#include <gtest/gtest.h>

namespace kd {
namespace {

TEST(ParseExclusions, TiersAreTrimmedFoldedAndNoneEmptiesTheSet) {
    struct Case {
        const char* text;
        const char* set;
    };
    const std::vector<Case> cases = {
        {"system,shadow", "system, shadow"},
        {"System , SHADOW", "system, shadow"},
        {"cache,system,cache", "system, cache"},
        {" , cache,,", "cache"},
        {"", "none"},
        {"none", "none"},
        {"system,none,cache", "none"},
        {"none,bogus", "none"},
    };
    for (const Case& c : cases) {
        auto set = parse_exclusions(c.text);
        ASSERT_TRUE(set) << c.text;
        EXPECT_EQ(set->text(), c.set) << c.text;
    }
}

TEST(ParseExclusions, AnUnknownTierIsNamedLowerCased) {
    auto set = parse_exclusions("system, Swap ,none");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), "unknown exclusion tier swap. Known tiers: system, shadow, cache, none");
}

}  // namespace
}  // namespace kd
