// Disk attributes (offline, read-only) that the machine keeps across runs of the program: they
// start as described and every change is written to the machine's state folder, so a second
// run of the program, or a second emulated host of a test, sees it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "platform/emulated/disk_description.h"
#include "platform/result.h"

namespace kd::emulated {

class DiskAttributeStore {
  public:
    // An empty folder keeps changes in memory only (the bare machine).
    DiskAttributeStore(const std::vector<DiskDescription>& disks, std::filesystem::path folder);

    // DISK_ATTRIBUTE_OFFLINE | DISK_ATTRIBUTE_READ_ONLY bits of a described disk.
    std::uint64_t get(std::uint32_t disk);
    Result<void> set(std::uint32_t disk, std::uint64_t attributes);

  private:
    std::filesystem::path file() const { return folder_ / "disk-attributes.json"; }
    // The stored changes, re-read on every call: another host may have written them.
    std::map<std::uint32_t, std::uint64_t> load() const;

    std::mutex mutex_;
    std::map<std::uint32_t, std::uint64_t> described_;
    std::map<std::uint32_t, std::uint64_t> in_memory_;  // without a state folder
    std::filesystem::path folder_;
};

}  // namespace kd::emulated
