// What an image writer of the program's own formats needs to continue a file it wrote
// earlier: the file's length at that point and, for the formats that place each unit (cluster,
// grain, block) at the end of the file on its first write, the units in the order they were
// placed, as runs of consecutive unit numbers.
#pragma once

#include <cstdint>
#include <vector>

namespace kd {

struct UnitRun {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    friend bool operator==(const UnitRun&, const UnitRun&) = default;
};

// A compressed writer's index entry: a unit and where (and how) it is stored.
struct UnitEntry {
    std::uint64_t unit = 0;
    std::uint64_t value = 0;
    friend bool operator==(const UnitEntry&, const UnitEntry&) = default;
};

struct WriterState {
    std::uint64_t file_length = 0;
    std::vector<UnitRun> placed;  // in the order the units were placed
    // The compressed writers, whose units vary in size: every stored unit's index entry, and
    // where the next stream may go in a part-filled last cluster (0: none).
    std::vector<UnitEntry> entries;
    std::uint64_t append_at = 0;
    friend bool operator==(const WriterState&, const WriterState&) = default;
};

// Appends `unit` to the order, extending the last run when it follows it.
inline void note_placed(std::vector<UnitRun>& placed, std::uint64_t unit) {
    if (!placed.empty() && placed.back().first + placed.back().count == unit) {
        ++placed.back().count;
        return;
    }
    placed.push_back({unit, 1});
}

}  // namespace kd
