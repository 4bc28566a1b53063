/*
 * Keeps the old bytes of disk ranges for live shadow copies and puts them back over what is read
 * later. take records a volume's extents without reading the disk; before_change copies blocks
 * just before they are overwritten, and overlay patches a buffer that already holds current bytes.
 * The shadow map and its counter are shared under one mutex, and before_change has to run ahead of
 * the write it announces.
 */
#include "platform/emulated/shadow_store.h"

#include <algorithm>
#include <cstring>

namespace kd::emulated {

std::uint32_t ShadowStore::take(std::vector<VolumeExtentDescription> extents) {
    std::lock_guard lock(mutex_);
    // Counts up and is not wound back by drop, so an old number does not come to mean a newer
    // shadow copy.
    const std::uint32_t number = ++last_number_;
    shadows_[number].extents = std::move(extents);
    return number;
}

void ShadowStore::drop(std::uint32_t number) {
    std::lock_guard lock(mutex_);
    shadows_.erase(number);
}

std::optional<std::uint64_t> ShadowStore::length(std::uint32_t number) const {
    std::lock_guard lock(mutex_);
    auto it = shadows_.find(number);
    if (it == shadows_.end()) return std::nullopt;
    std::uint64_t total = 0;
    for (const auto& e : it->second.extents)
        total += e.length;
    return total;
}

std::optional<std::vector<VolumeExtentDescription>> ShadowStore::extents(
    std::uint32_t number) const {
    std::lock_guard lock(mutex_);
    auto it = shadows_.find(number);
    if (it == shadows_.end()) return std::nullopt;
    return it->second.extents;
}

void ShadowStore::before_change(std::uint32_t disk, std::uint64_t offset, std::uint64_t length) {
    std::lock_guard lock(mutex_);
    for (auto& [number, shadow] : shadows_) {
        std::uint64_t volume_start = 0;
        for (const auto& e : shadow.extents) {
            const std::uint64_t from = std::max(offset, e.offset);
            const std::uint64_t to = std::min(offset + length, e.offset + e.length);
            if (e.disk == disk && from < to) {
                // Whole blocks of the volume, each saved once: the first change is the one that
                // destroys what the shadow copy shows.
                std::uint64_t at = (volume_start + (from - e.offset)) / block * block;
                // Offsets here count from the start of the volume, not of the disk: a change of
                // bytes 700 to 800 of the first extent gives at = 700 / 512 * 512 = 512 and end =
                // 800, so the one block at 512 is saved.
                const std::uint64_t end = volume_start + (to - e.offset);
                for (; at < end; at += block) {
                    if (shadow.saved.contains(at)) continue;
                    const std::uint64_t in_extent = at < volume_start ? 0 : at - volume_start;
                    // An extent may end inside a block, so the size is cut to what is left of the
                    // extent.
                    const std::uint64_t size = std::min(block, e.length - in_extent);
                    std::vector<std::byte> old(size);
                    if (!read_disk_(disk, e.offset + in_extent, old)) continue;
                    shadow.saved.emplace(at, std::move(old));
                }
            }
            volume_start += e.length;
        }
    }
}

void ShadowStore::overlay(std::uint32_t number, std::uint64_t volume_offset,
                          std::span<std::byte> buffer) const {
    std::lock_guard lock(mutex_);
    auto it = shadows_.find(number);
    if (it == shadows_.end()) return;
    const auto& saved = it->second.saved;
    const std::uint64_t end = volume_offset + buffer.size();
    // Rounding down finds a block that starts before the buffer: for offset 700 the search begins
    // at 512, and the copy takes that block from its byte 188 on.
    for (auto b = saved.lower_bound(volume_offset / block * block);
         b != saved.end() && b->first < end; ++b) {
        const std::uint64_t from = std::max(volume_offset, b->first);
        const std::uint64_t to = std::min(end, b->first + b->second.size());
        if (from >= to) continue;
        std::memcpy(buffer.data() + (from - volume_offset), b->second.data() + (from - b->first),
                    static_cast<std::size_t>(to - from));
    }
}

std::uint64_t ShadowStore::saved_bytes() const {
    std::lock_guard lock(mutex_);
    std::uint64_t total = 0;
    for (const auto& [number, shadow] : shadows_)
        for (const auto& [at, bytes] : shadow.saved)
            total += bytes.size();
    return total;
}

}  // namespace kd::emulated
