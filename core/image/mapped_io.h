// Reads and writes of formats that map fixed-size units of the virtual disk (grains, blocks,
// clusters) to places in their file, allocating a unit at the file's end on its first write.
// Pieces that land next to each other in the file are moved with one call.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "core/image/image_file.h"
#include "platform/result.h"

namespace kd {

// Writes `bytes` at virtual `offset`. `lookup(unit)` gives the file offset of a unit or nothing;
// `allocate(unit)` places a new unit and returns its file offset (Result). A new unit reads as
// zeros wherever this write does not cover it: one that lies at or beyond `file_length` (the
// file's current length, kept up to date here) is not zero-filled, since the file is extended
// over it and the bytes there read as zeros already; one inside the file gets explicit zeros.
template <class Lookup, class Allocate>
Result<void> write_mapped(ImageFile& file, std::uint64_t& file_length, std::uint64_t unit_bytes,
                          std::uint64_t offset, std::span<const std::byte> bytes, Lookup&& lookup,
                          Allocate&& allocate) {
    std::uint64_t run_file = 0;
    std::size_t run_start = 0, run_length = 0;
    std::uint64_t units_end = 0;  // the end of the new units beyond the file
    const auto flush = [&]() -> Result<void> {
        if (run_length == 0) return {};
        auto r = file.write_at(run_file, bytes.subspan(run_start, run_length));
        if (r) file_length = std::max(file_length, run_file + run_length);
        run_length = 0;
        return r;
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::uint64_t at = offset + done;
        const std::uint64_t unit = at / unit_bytes;
        const std::uint64_t within = at % unit_bytes;
        const std::size_t length = static_cast<std::size_t>(
            std::min<std::uint64_t>(unit_bytes - within, bytes.size() - done));
        std::optional<std::uint64_t> place = lookup(unit);
        if (!place) {
            auto placed = allocate(unit);
            if (!placed) return fail(placed.error());
            place = *placed;
            if (*place >= file_length) {
                units_end = std::max(units_end, *place + unit_bytes);
            } else {
                if (within > 0) {
                    if (auto r = file.write_zeros_at(*place, within); !r) return r;
                }
                if (within + length < unit_bytes) {
                    if (auto r = file.write_zeros_at(*place + within + length,
                                                     unit_bytes - within - length);
                        !r)
                        return r;
                }
            }
        }
        const std::uint64_t file_at = *place + within;
        if (run_length > 0 && run_file + run_length == file_at) {
            run_length += length;
        } else {
            if (auto r = flush(); !r) return r;
            run_file = file_at;
            run_start = done;
            run_length = length;
        }
        done += length;
    }
    if (auto r = flush(); !r) return r;
    if (units_end > file_length) {
        if (auto r = file.set_length(units_end); !r) return r;
        file_length = units_end;
    }
    return {};
}

// Fills `buffer` from virtual `offset`: units without a place read as zeros.
// `lookup(unit)` returns Result<std::optional<file offset>>.
template <class Lookup>
Result<void> read_mapped(ImageFile& file, std::uint64_t unit_bytes, std::uint64_t offset,
                         std::span<std::byte> buffer, Lookup&& lookup) {
    std::uint64_t run_file = 0;
    std::size_t run_start = 0, run_length = 0;
    const auto flush = [&]() -> Result<void> {
        if (run_length == 0) return {};
        auto r = file.read_exact_at(run_file, buffer.subspan(run_start, run_length));
        run_length = 0;
        return r;
    };
    std::size_t done = 0;
    while (done < buffer.size()) {
        const std::uint64_t at = offset + done;
        const std::uint64_t unit = at / unit_bytes;
        const std::uint64_t within = at % unit_bytes;
        const std::size_t length = static_cast<std::size_t>(
            std::min<std::uint64_t>(unit_bytes - within, buffer.size() - done));
        auto place = lookup(unit);
        if (!place) return fail(place.error());
        if (!*place) {
            if (auto r = flush(); !r) return r;
            std::memset(buffer.data() + done, 0, length);
        } else {
            const std::uint64_t file_at = **place + within;
            if (run_length > 0 && run_file + run_length == file_at) {
                run_length += length;
            } else {
                if (auto r = flush(); !r) return r;
                run_file = file_at;
                run_start = done;
                run_length = length;
            }
        }
        done += length;
    }
    return flush();
}

}  // namespace kd
