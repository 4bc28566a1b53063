// A reader of an NTFS volume's own structures: the boot sector, MFT records (with their
// update-sequence fixups, found through the $MFT's own runs), the attributes of a record and the
// runlists of non-resident ones. The volume's cluster counts and bitmap come from the $Bitmap
// file (MFT record 6). Files, folders and paths build on it (ntfs_file.h, ntfs_index.h,
// ntfs_path.h). Every walk over the volume's bytes is bounded: hostile bytes give an error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/emulated/fs/volume_bytes.h"

namespace kd::emulated::fs {

struct NtfsBootSector {
    std::uint32_t bytes_per_sector = 0;
    std::uint32_t cluster_size = 0;
    std::uint64_t total_sectors = 0;  // the backup boot sector lies past them
    std::uint64_t mft_lcn = 0;
    std::uint32_t mft_record_size = 0;
    std::uint64_t total_clusters() const { return total_sectors * bytes_per_sector / cluster_size; }
};
Result<NtfsBootSector> decode_ntfs_boot_sector(std::span<const std::byte> sector);

// Checks the signature ("FILE" for an MFT record, "INDX" for an index block) and puts back the
// bytes the update sequence array saved from the end of every 512-byte stride (512 whatever the
// sector size). A stride whose last two bytes do not hold the check value is a torn write.
Result<void> apply_fixups(std::span<std::byte> record, std::string_view signature = "FILE");

struct NtfsAttribute {
    std::uint32_t type = 0;
    bool non_resident = false;
    bool named = false;
    std::span<const std::byte> bytes;  // the whole attribute record
};
inline constexpr std::uint32_t attribute_data = 0x80;
// The attributes of a record whose fixups are applied, in record order.
Result<std::vector<NtfsAttribute>> attributes_of(std::span<const std::byte> record);

struct DataRun {
    std::uint64_t vcn = 0;
    std::optional<std::uint64_t> lcn;  // none: a sparse run
    std::uint64_t length = 0;          // clusters
};
// The runs of a non-resident attribute's mapping pairs (at most `max_runs` of them).
Result<std::vector<DataRun>> decode_runlist(std::span<const std::byte> pairs,
                                            std::uint64_t first_vcn = 0,
                                            std::size_t max_runs = 1u << 20);

// MFT record numbers: the low 48 bits of a file reference (the high 16 are its sequence).
inline std::uint64_t record_of(std::uint64_t reference) {
    return reference & 0xFFFFFFFFFFFFull;
}
inline constexpr std::uint64_t root_record = 5;
inline constexpr std::uint64_t bitmap_record = 6;

class NtfsReader {
  public:
    static Result<NtfsReader> open(ReadVolume read);

    const NtfsBootSector& boot() const { return boot_; }
    // MFT record `number` with its fixups applied, wherever the $MFT's runs put it. A number
    // past the end of the $MFT fails.
    Result<std::vector<std::byte>> mft_record(std::uint64_t number) const;
    // How many records the $MFT holds.
    std::uint64_t mft_records() const { return mft_size_ / boot_.mft_record_size; }
    // The unnamed $DATA stream of a record: its runs and its size in bytes.
    Result<std::pair<std::vector<DataRun>, std::uint64_t>> data_runs(std::uint64_t record) const;
    // Total and free clusters, counted in $Bitmap over the volume's clusters.
    Result<ClusterCounts> cluster_counts() const;
    // Bytes [first, first + buffer.size()) of the $Bitmap (bit i of byte b: cluster 8b + i).
    Result<void> read_bitmap(std::uint64_t first, std::span<std::byte> buffer) const;

    // Reads `buffer.size()` bytes at `offset` of a stream laid out by `runs`: sparse runs and
    // clusters past the runs read as zeros.
    Result<void> read_runs(const std::vector<DataRun>& runs, std::uint64_t offset,
                           std::span<std::byte> buffer) const;
    // The volume's bytes.
    Result<void> read(std::uint64_t offset, std::span<std::byte> buffer) const {
        return read_(offset, buffer);
    }

  private:
    NtfsReader(ReadVolume read, NtfsBootSector boot) : read_(std::move(read)), boot_(boot) {}
    Result<void> find_mft();
    ReadVolume read_;
    NtfsBootSector boot_;
    std::vector<DataRun> mft_runs_;
    std::uint64_t mft_size_ = 0;
    std::vector<DataRun> bitmap_runs_;
    std::uint64_t bitmap_size_ = 0;
};

}  // namespace kd::emulated::fs
