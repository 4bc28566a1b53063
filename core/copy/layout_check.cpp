/*
 * Compares a few small windows of source and target byte by byte and stops at the first that
 * fails. The windows come from the source's size and partition table, so the target's own table is
 * not relied on to find them.
 */
#include "core/copy/layout_check.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/copy/copy_constants.h"
#include "core/win/aligned_buffer.h"

namespace kd {
namespace {

// A stretch to compare; the name opens the failure text, and the length must fit the buffers of
// structure_window_bytes.
struct Window {
    std::string name;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

std::vector<Window> windows(const SectorSource& source) {
    std::vector<Window> out;
    const std::uint64_t size = source.size;
    out.push_back({"the partition table", 0, std::min(size, structure_window_bytes)});
    // Added only when the last window begins beyond the end of the first, so the two do not
    // overlap.
    if (size > 2 * structure_window_bytes) {
        out.push_back(
            {"the backup partition table", size - structure_window_bytes, structure_window_bytes});
    }
    for (const PartitionEntry& p : read_partition_table(source).partitions) {
        const std::uint64_t length = std::min(p.length_bytes, boot_sector_check_bytes);
        // Leaves out partitions whose window is empty or runs past the disk's end. The offset is
        // tested first, so the unsigned subtraction cannot wrap.
        if (length == 0 || p.offset_bytes > size || size - p.offset_bytes < length) continue;
        out.push_back({fmt::format("the boot sector of partition {} ({})", p.number, p.kind),
                       p.offset_bytes, length});
    }
    return out;
}

}  // namespace

std::expected<void, LayoutCheckFailure> layout_check(const SectorSource& source, ImageSink& sink) {
    AlignedBuffer from_source(structure_window_bytes);
    AlignedBuffer from_target(structure_window_bytes);
    for (const Window& w : windows(source)) {
        const auto s = from_source.bytes().first(w.length);
        const auto t = from_target.bytes().first(w.length);
        // The source is read again here, so a mismatch can be told from a side that could not be
        // read.
        if (auto r = source.read_at(w.offset, s); !r) {
            return std::unexpected(
                LayoutCheckFailure{true, fmt::format("{} could not be re-read from the source: {}",
                                                     w.name, r.error().message())});
        }
        if (auto r = sink.read_at(w.offset, t); !r) {
            return std::unexpected(LayoutCheckFailure{
                true, fmt::format("{} could not be read back: {}", w.name, r.error().message())});
        }
        if (std::memcmp(s.data(), t.data(), w.length) != 0) {
            return std::unexpected(LayoutCheckFailure{
                false, fmt::format("{} does not match the source. If it reads as all zeros, the "
                                   "image's index did not reach the file and nothing in it is "
                                   "reachable.",
                                   w.name)});
        }
    }
    return {};
}

}  // namespace kd
