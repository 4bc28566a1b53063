// Sources and targets held in memory, for the copy engine's tests: each logs its transfers and
// can be told to fail or lose one.
#pragma once

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "core/copy/disk_reader.h"
#include "core/image/image_sink.h"
#include "core/image/image_source.h"

namespace kd::test {

struct Transfer {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    friend bool operator==(const Transfer&, const Transfer&) = default;
};

// Bytes whose value tells where they are: never zero, different in every 64 KiB block.
inline std::vector<std::byte> patterned(std::uint64_t size, std::uint8_t salt = 0) {
    std::vector<std::byte> out(size);
    for (std::uint64_t i = 0; i < size; ++i)
        out[i] = static_cast<std::byte>(1 + ((i / 65536 * 7 + i + salt) % 251));
    return out;
}

// A disk or snapshot device; reads that touch `fail_at` fail with ERROR_CRC. Reads may come from
// the engine's reading thread.
class MemoryDisk final : public DiskReader {
  public:
    explicit MemoryDisk(std::vector<std::byte> bytes) : bytes(std::move(bytes)) {}
    Result<void> read_at(std::uint64_t offset, std::span<std::byte> buffer) override {
        std::lock_guard lock(mutex);
        reads.push_back({offset, buffer.size()});
        if (fail_at && *fail_at >= offset && *fail_at < offset + buffer.size())
            return fail(make_error(0x80070017, "Data error (cyclic redundancy check)."));
        if (offset + buffer.size() > bytes.size())
            return fail(win32_error(win32::ERROR_HANDLE_EOF));
        std::memcpy(buffer.data(), bytes.data() + offset, buffer.size());
        return {};
    }
    std::vector<std::byte> bytes;
    std::optional<std::uint64_t> fail_at;
    std::vector<Transfer> reads;
    std::mutex mutex;
};

class MemorySource final : public ImageSource {
  public:
    MemorySource(std::vector<std::byte> bytes, AllocatedRanges ranges = std::nullopt)
        : disk(std::move(bytes)), ranges(std::move(ranges)) {}
    Result<void> read_at(std::uint64_t offset, std::span<std::byte> buffer) override {
        return disk.read_at(offset, buffer);
    }
    std::uint64_t size() const override { return disk.bytes.size(); }
    std::uint32_t sector_size() const override { return 512; }
    Result<AllocatedRanges> allocated_ranges() override { return ranges; }
    std::uint32_t short_reads() const override { return 0; }
    MemoryDisk disk;
    AllocatedRanges ranges;
};

// A target; `drop_writes_at` loses that many writes starting at the offset (accepting them),
// `fail_write_at` fails writes starting there.
class MemorySink final : public ImageSink {
  public:
    MemorySink(std::uint64_t size, bool image, std::uint32_t sector = 512)
        : bytes(size), image(image), sector(sector) {}
    Result<void> write_at(std::uint64_t offset, std::span<const std::byte> data) override {
        writes.push_back({offset, data.size()});
        if (fail_write_at == offset) return fail(win32_error(win32::ERROR_WRITE_FAULT));
        if (offset + data.size() > bytes.size()) return fail(win32_error(win32::ERROR_HANDLE_EOF));
        if (drop_writes_at == offset && drops > 0) {
            --drops;
            return {};
        }
        std::memcpy(bytes.data() + offset, data.data(), data.size());
        return {};
    }
    Result<void> read_at(std::uint64_t offset, std::span<std::byte> buffer) override {
        reads.push_back({offset, buffer.size()});
        if (offset + buffer.size() > bytes.size())
            return fail(win32_error(win32::ERROR_HANDLE_EOF));
        std::memcpy(buffer.data(), bytes.data() + offset, buffer.size());
        return {};
    }
    std::uint64_t size() const override { return bytes.size(); }
    std::uint32_t sector_size() const override { return sector; }
    bool is_image() const override { return image; }
    std::uint32_t reconnects() const override { return 0; }
    std::uint32_t short_writes() const override { return 0; }
    Result<void> check_offline(std::uint64_t) override { return {}; }
    std::optional<std::uint64_t> online_at() const override { return std::nullopt; }
    Result<void> finish() override { return {}; }
    AllocatedRanges allocated_ranges() override { return allocated; }

    std::vector<std::byte> bytes;
    AllocatedRanges allocated;  // unknown unless a test sets it
    std::vector<Transfer> reads;
    bool image;
    std::uint32_t sector;
    std::vector<Transfer> writes;
    std::optional<std::uint64_t> fail_write_at;
    std::optional<std::uint64_t> drop_writes_at;
    int drops = 0;
};

}  // namespace kd::test
