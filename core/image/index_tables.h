// The index of a sparse image format (grain tables, L2 tables) held and written table by table:
// a table exists in memory only once one of its entries is set, so memory follows the data
// written rather than the disk's size, and a table never set is never written (the file's
// bytes there stay a hole that reads as zeros, which is what an empty table holds).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/image/image_file.h"

namespace kd {

// `count` entries of type Entry, PerTable to a table; an entry never set reads as 0.
template <class Entry, std::size_t PerTable>
class IndexTables {
  public:
    explicit IndexTables(std::uint64_t count)
        : tables_(static_cast<std::size_t>(count / PerTable + (count % PerTable != 0))) {}

    Entry get(std::uint64_t i) const {
        const auto& t = tables_[static_cast<std::size_t>(i / PerTable)];
        return t ? t[i % PerTable] : Entry{0};
    }
    void set(std::uint64_t i, Entry value) {
        auto& t = tables_[static_cast<std::size_t>(i / PerTable)];
        if (!t) t = std::make_unique<Entry[]>(PerTable);  // zero-filled
        t[i % PerTable] = value;
    }
    // Table j's entries, or nothing when none of them was ever set.
    const Entry* table(std::uint64_t j) const { return tables_[static_cast<std::size_t>(j)].get(); }
    std::uint64_t tables() const { return tables_.size(); }

  private:
    std::vector<std::unique_ptr<Entry[]>> tables_;
};

// Writes `bytes` at `offset` of a region that reads as zeros, without their zero tail beyond
// the last 4 KiB block holding anything: a sparse file keeps that tail as a hole (a table of
// 64 KiB often holds a few entries).
inline Result<void> write_trimmed(ImageFile& file, std::uint64_t offset,
                                  std::span<const std::byte> bytes) {
    std::size_t end = bytes.size();
    while (end > 0 && bytes[end - 1] == std::byte{0})
        --end;
    if (end == 0) return {};
    end = std::min(bytes.size(), (end + 4095) / 4096 * 4096);
    return file.write_at(offset, bytes.first(end));
}

// Writes the tables j below `count` for which `present(j)`, each `table_bytes` long at
// `offset + j * table_bytes` and filled by `fill(j, out)` into zeroed bytes. Neighbouring tables
// go out together, up to `batch_bytes` per write; absent ones are not written at all.
template <class Present, class Fill>
Result<void> write_present_tables(ImageFile& file, std::uint64_t offset, std::size_t table_bytes,
                                  std::uint64_t count, Present&& present, Fill&& fill,
                                  std::size_t batch_bytes = 4 << 20) {
    const std::uint64_t per_batch = std::max<std::uint64_t>(1, batch_bytes / table_bytes);
    std::vector<std::byte> batch;
    for (std::uint64_t j = 0; j < count;) {
        if (!present(j)) {
            ++j;
            continue;
        }
        std::uint64_t end = j + 1;
        while (end < count && end - j < per_batch && present(end))
            ++end;
        batch.assign(static_cast<std::size_t>((end - j) * table_bytes), std::byte{0});
        for (std::uint64_t k = j; k < end; ++k)
            fill(k, batch.data() + (k - j) * table_bytes);
        if (auto r = write_trimmed(file, offset + j * table_bytes, batch); !r) return r;
        j = end;
    }
    return {};
}

}  // namespace kd
