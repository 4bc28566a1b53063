/*
 * Carries unit placement from one run to the next: checkpoint captures it, replay rebuilds it, and
 * forget_beyond then cuts the file to the length replay restored.
 */
#include "core/image/placing_writer.h"

#include "core/image/continued_file.h"

namespace kd {

Result<WriterState> PlacingWriter::checkpoint() {
    // Flushed first, so the state never names units whose data is not yet durable.
    if (auto r = file_.flush(); !r) return fail(r.error());
    WriterState state;
    state.file_length = file_length_;
    state.placed = placed_;
    return state;
}

Result<void> PlacingWriter::forget_beyond(std::uint64_t frontier, std::uint64_t) {
    if (auto r = file_.set_length(file_length_); !r) return r;
    return clear_beyond_frontier(*this, frontier);
}

std::optional<ImageCreateError> PlacingWriter::replay(const WriterState& state,
                                                      std::uint64_t units) {
    file_length_ = state.file_length;
    for (const UnitRun& run : state.placed) {
        // Subtracting avoids overflow: with 10 units, a run of 3 from unit 8 is refused because 3
        // > 2.
        if (run.first >= units || run.count > units - run.first) return placement_mismatch();
        for (std::uint64_t u = run.first; u < run.first + run.count; ++u) {
            if (cannot_place(u)) return placement_mismatch();
            place_new(u);
        }
    }
    return std::nullopt;
}

}  // namespace kd
