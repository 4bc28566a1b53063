// The fingerprint last written at each chunk of the target in this run, so that a later pass
// skips the chunks whose bytes are unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace kd {

struct ChunkKey {
    std::uint64_t target_offset = 0;
    std::uint32_t length = 0;
    std::uint64_t layout_hash = 0;
    friend bool operator==(const ChunkKey&, const ChunkKey&) = default;
};

class ChunkLedger {
  public:
    // Whether the chunk at `key` was last written with `fingerprint`.
    bool holds(const ChunkKey& key, std::uint64_t fingerprint) const;
    // The fingerprint the chunk at `key` was last written with, if any.
    std::optional<std::uint64_t> fingerprint_of(const ChunkKey& key) const;
    void enter(const ChunkKey& key, std::uint64_t fingerprint);
    // Every entry, in no particular order (a resume ledger is written from them).
    template <class Visit>
    void each(Visit&& visit) const {
        for (const auto& [key, fingerprint] : entries_)
            visit(key, fingerprint);
    }
    std::size_t size() const { return entries_.size(); }
    // A chunk of 4 GiB or more has no key.
    static std::optional<ChunkKey> key_of(std::uint64_t target_offset, std::uint64_t length,
                                          std::uint64_t layout_hash);

  private:
    struct KeyHash {
        std::size_t operator()(const ChunkKey& k) const;
    };
    std::unordered_map<ChunkKey, std::uint64_t, KeyHash> entries_;
};

// The fingerprint of every chunk of one copy pass, in copy order.
using ChunkFingerprints = std::vector<std::uint64_t>;

}  // namespace kd
