/*
 * Holds one contiguous run in memory, `bytes_` placed at `start_`, which write extends or
 * replaces; the caller must end with flush, since destruction writes nothing.
 */
#include "core/image/gathered_writes.h"

#include <algorithm>

namespace kd {

Result<void> GatheredWrites::write(std::uint64_t offset, std::span<const std::byte> bytes) {
    const std::uint64_t gathered_end = start_ + bytes_.size();
    // `offset < gathered_end` is tested before the unsigned subtraction, which would otherwise
    // wrap.
    if (bytes_.empty() || offset < gathered_end || offset - gathered_end > largest_gap_) {
        if (auto r = flush(); !r) return r;
        start_ = offset;
    } else {
        // With 300 bytes gathered at 0, a write at 512 first adds 212 zeros.
        bytes_.resize(static_cast<std::size_t>(offset - start_), std::byte{0});
    }
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    end_ = std::max(end_, offset + bytes.size());
    if (bytes_.size() >= limit_) return flush();
    return {};
}

Result<void> GatheredWrites::flush() {
    if (bytes_.empty()) return {};
    auto r = file_.write_at(start_, bytes_);
    start_ += bytes_.size();
    bytes_.clear();
    return r;
}

}  // namespace kd
