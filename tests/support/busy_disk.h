// The disk made by tests/fixtures/make-busy-disk: an NTFS volume holding one large file, for
// runs in which the volume changes between shadow copies. Built once per build tree.
#pragma once

#include <cstdint>
#include <filesystem>

namespace kd::testing {

struct BusyDisk {
    std::filesystem::path image;  // busy-gpt.img (read only: copy it before writing)
    std::uint64_t volume_offset = 1 << 20;  // where the NTFS partition starts on the disk
    // The first run of the large file's clusters, relative to the volume.
    std::uint64_t run_offset = 0;
    std::uint64_t run_length = 0;
};

// The test fails (and the image path is empty) when the script cannot build it.
BusyDisk busy_disk();

}  // namespace kd::testing

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tests/support/program_run.h"
#include "tests/support/temp_folder.h"

namespace kd::test {

// A machine whose disk 0 is a copy of the busy disk (its volume described with
// `volume_fields`, appended inside the volume's object) and whose disk 1 holds the volume "d"
// where images go and the executable lies. Shadow copies are logged to "shadows.log".
class BusyMachine {
  public:
    explicit BusyMachine(const std::string& volume_fields, const std::string& more = "",
                         const std::string& time_scale = "0");

    // `clone --from disk:0 --to d/x.img --exclude none` with `extra` arguments.
    std::vector<std::string> clone_args(const std::vector<std::string>& extra) const;
    ProgramRun clone(const std::vector<std::string>& extra) const;
    std::filesystem::path path(const std::string& name) const { return dir_ / name; }
    std::string host() const { return path("host.json").string(); }
    nlohmann::json log() const;

    // "writes_between_snapshots" over the large file's first run of clusters.
    static std::string writes_text(const testing::BusyDisk& busy, const std::string& bytes);

    // Shadow copies made, and those made and never deleted, from the machine's log.
    std::size_t made() const;
    std::set<std::string> left_behind() const;

  private:
    TempFolder dir_;
};

}  // namespace kd::test
