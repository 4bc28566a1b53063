// Hostile bytes in an NTFS volume's records and index blocks: the reader answers with errors,
// never crashes, and never walks without end. The fixture's Windows volume is read through an
// overlay that changes bytes of its MFT records and INDX blocks (keeping their update
// sequences intact, so that the damage reaches the structures behind them), or fills whole
// records and blocks with random bytes behind a valid header.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "platform/byte_order.h"
#include "platform/emulated/fs/ntfs_file.h"
#include "platform/emulated/fs/ntfs_index.h"
#include "platform/emulated/fs/ntfs_path.h"
#include "platform/emulated/fs/ntfs_reader.h"
#include "tests/support/fixture_disks.h"

namespace kd::emulated::fs {
namespace {

constexpr std::uint64_t volume_start = 116736ull * 512;  // windows-gpt.img, partition 3
constexpr std::uint64_t volume_bytes = 327680ull * 512;

// The volume's bytes from the fixture disk, with some of them replaced.
class DamagedVolume {
  public:
    explicit DamagedVolume(const std::filesystem::path& disk) : file_(disk, std::ios::binary) {}

    ReadVolume reader() {
        return [this](std::uint64_t offset, std::span<std::byte> buffer) -> Result<void> {
            if (offset > volume_bytes || volume_bytes - offset < buffer.size())
                return fail(win32_error(win32::ERROR_HANDLE_EOF));
            file_.clear();
            file_.seekg(static_cast<std::streamoff>(volume_start + offset));
            file_.read(reinterpret_cast<char*>(buffer.data()),
                       static_cast<std::streamsize>(buffer.size()));
            if (!file_) return fail(win32_error(win32::ERROR_READ_FAULT));
            for (auto it = changed_.lower_bound(offset);
                 it != changed_.end() && it->first < offset + buffer.size(); ++it)
                buffer[it->first - offset] = it->second;
            return {};
        };
    }
    void change(std::uint64_t offset, std::byte value) { changed_[offset] = value; }
    void restore() { changed_.clear(); }

  private:
    std::ifstream file_;
    std::map<std::uint64_t, std::byte> changed_;
};

// Where the structures lie on the undamaged volume: byte ranges of MFT records and INDX blocks.
struct Targets {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> records;  // offset, size
    std::vector<std::pair<std::uint64_t, std::uint32_t>> blocks;
};

std::uint64_t volume_offset(const NtfsReader& reader, const std::vector<DataRun>& runs,
                            std::uint64_t at) {
    const std::uint64_t cluster = reader.boot().cluster_size;
    for (const DataRun& r : runs)
        if (r.lcn && at / cluster >= r.vcn && at / cluster < r.vcn + r.length)
            return (*r.lcn + at / cluster - r.vcn) * cluster + at % cluster;
    return ~std::uint64_t{0};
}

Targets find_targets(const NtfsReader& reader) {
    Targets t;
    auto mft = NtfsFile::load(reader, 0);
    EXPECT_TRUE(mft);
    auto mft_data = mft->stream(attribute_data, u"");
    EXPECT_TRUE(mft_data);
    const std::uint32_t record = reader.boot().mft_record_size;
    for (std::uint64_t n = 0; n < std::min<std::uint64_t>(reader.mft_records(), 512); ++n) {
        const std::uint64_t at = volume_offset(reader, mft_data->runs, n * record);
        if (at != ~std::uint64_t{0}) t.records.push_back({at, record});
    }
    for (const char* folder : {"", "Windows/Temp", "Windows/Temp/many"}) {
        auto f = find_path(reader, folder);
        EXPECT_TRUE(f) << folder;
        if (!f) continue;
        auto allocation = f->stream(attribute_index_allocation, u"$I30");
        if (!allocation) continue;
        for (std::uint64_t at = 0; at < allocation->allocated_size; at += 4096)
            t.blocks.push_back({volume_offset(reader, allocation->runs, at), 4096});
    }
    return t;
}

// Everything the machine asks of a volume; the answers do not matter, only that they come.
struct Outcome {
    int found = 0, refused = 0;
};
void exercise(const ReadVolume& read, Outcome& o) {
    auto reader = NtfsReader::open(read);
    if (!reader) {
        ++o.refused;
        return;
    }
    (void)reader->cluster_counts();
    for (const char* path : {"pagefile.sys", "Windows/Temp/x.tmp", "Windows/Temp/attributes.dat",
                             "Windows/Temp/sparse.dat", "Windows/Temp/many/file100.tmp",
                             "System Volume Information/tracking.log", "Windows/Temp/Link"}) {
        auto file = find_path(*reader, path);
        if (!file) {
            ++o.refused;
            continue;
        }
        ++o.found;
        (void)file->windows_attributes();
        if (auto data = file->stream(attribute_data, u""); data && !data->resident) {
            std::vector<std::byte> first(std::min<std::uint64_t>(data->size, 8192));
            (void)reader->read_runs(data->runs, 0, first);
        }
    }
    for (const char* folder : {"", "Windows/Temp", "Windows/Temp/many", "Windows"}) {
        auto f = find_path(*reader, folder);
        if (!f) continue;
        if (auto entries = index_entries(*reader, *f)) {
            ++o.found;
        } else {
            ++o.refused;
        }
    }
}

TEST(NtfsHostileInput, DamagedRecordsAndIndexBlocksGiveErrorsNotCrashes) {
    const auto fixtures = testing::fixture_disks();
    ASSERT_FALSE(fixtures.empty());
    DamagedVolume volume(fixtures / "windows-gpt.img");
    const ReadVolume read = volume.reader();
    auto clean = NtfsReader::open(read);
    ASSERT_TRUE(clean) << clean.error().message();
    const Targets targets = find_targets(*clean);
    ASSERT_FALSE(targets.records.empty());
    ASSERT_FALSE(targets.blocks.empty());

    Outcome outcome;
    std::mt19937 random(20261214);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    for (int round = 0; round < 300; ++round) {
        volume.restore();
        const auto& pool = round % 2 ? targets.blocks : targets.records;
        // A few bytes changed in one to four structures, away from the update sequence's
        // check values at the end of each 512-byte stride.
        for (std::size_t s = 0, structures = 1 + pick(4); s < structures; ++s) {
            const auto [at, size] = pool[pick(pool.size())];
            for (std::size_t k = 0, changes = 1 + pick(8); k < changes; ++k) {
                std::uint64_t where = pick(size);
                if (where % 512 >= 510) where -= 2;
                volume.change(at + where, static_cast<std::byte>(pick(256)));
            }
        }
        exercise(read, outcome);
    }
    // Whole structures of random bytes behind a header whose update sequence checks out.
    for (int round = 0; round < 100; ++round) {
        volume.restore();
        const auto& pool = round % 2 ? targets.blocks : targets.records;
        const auto [at, size] = pool[pick(pool.size())];
        std::vector<std::byte> noise(size);
        for (auto& b : noise)
            b = static_cast<std::byte>(pick(256));
        std::memcpy(noise.data(), round % 2 ? "INDX" : "FILE", 4);
        const std::uint16_t usa = 0x28 + 2 * static_cast<std::uint16_t>(pick(4));
        bytes::store_le<std::uint16_t>(noise.data() + 4, usa);
        bytes::store_le<std::uint16_t>(noise.data() + 6, static_cast<std::uint16_t>(size / 512 + 1));
        for (std::size_t stride = 1; stride <= size / 512; ++stride) {
            noise[stride * 512 - 2] = noise[usa];
            noise[stride * 512 - 1] = noise[usa + 1];
        }
        if (round % 4 < 2) bytes::store_le<std::uint16_t>(noise.data() + 0x16, 0x3);  // in use
        for (std::size_t i = 0; i < size; ++i)
            volume.change(at + i, noise[i]);
        exercise(read, outcome);
    }
    // The damage reached the walks behind the update sequences: some lookups still succeed,
    // others are refused.
    EXPECT_GT(outcome.found, 0);
    EXPECT_GT(outcome.refused, 0);
}

}  // namespace
}  // namespace kd::emulated::fs
