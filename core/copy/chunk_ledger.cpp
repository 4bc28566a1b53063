#include "core/copy/chunk_ledger.h"

namespace kd {

bool ChunkLedger::holds(const ChunkKey& key, std::uint64_t fingerprint) const {
    return fingerprint_of(key) == fingerprint;
}

std::optional<std::uint64_t> ChunkLedger::fingerprint_of(const ChunkKey& key) const {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

void ChunkLedger::enter(const ChunkKey& key, std::uint64_t fingerprint) {
    entries_[key] = fingerprint;
}

std::optional<ChunkKey> ChunkLedger::key_of(std::uint64_t target_offset, std::uint64_t length,
                                            std::uint64_t layout_hash) {
    if (length >= (1ull << 32)) return std::nullopt;
    return ChunkKey{target_offset, static_cast<std::uint32_t>(length), layout_hash};
}

std::size_t ChunkLedger::KeyHash::operator()(const ChunkKey& k) const {
    std::uint64_t h = k.target_offset * 0x9E3779B97F4A7C15ull;
    h ^= (h >> 29) + k.length;
    h ^= k.layout_hash + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
    return static_cast<std::size_t>(h);
}

}  // namespace kd
