/*
 * Times three ways of copying the same NTFS data: our clone of a whole disk, partclone on the bare
 * volume file, and dd of the whole disk. The source is built once, the sides then run as separate
 * processes in rotating order, and their times are gathered per side. The closing table compares
 * minima and medians, and adds the byte counts that our program left in its log. Each side has its
 * own target file, reused from round to round.
 */
#include "bench/used_clusters.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_files.h"
#include "bench/ntfs_disk.h"
#include "bench/process_run.h"

namespace kd::bench {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t mib = 1ull << 20;
constexpr double partclone_goal = 1.0;
// Given both to the machine description and to the clone's --target-serial, so the two must stay
// the same.
constexpr const char* target_serial = "KDBENCH-TARGET-2";

// The NTFS volume file, about a third full; then the disk holding it at 1 MiB.
bool make_source(const fs::path& dir, const std::string& volume, const std::string& disk,
                 std::uint64_t size) {
    // One MiB is left before the volume and one after it for the backup partition table: a 1024
    // MiB disk holds a 1022 MiB volume. The volume is told it starts at sector 2048, the 1 MiB at
    // which sgdisk and dd place it. The volume file is kept, as partclone reads it directly.
    const std::uint64_t volume_bytes = size - 2 * mib;
    return make_ntfs_volume(dir, volume, volume_bytes, mib / 512) && make_zeroed_file(disk, size) &&
           run_shell(fmt::format("sgdisk -o -n 1:1M:+{}M -t 1:0700 '{}' >/dev/null",
                                 volume_bytes / mib, disk)) &&
           run_shell(fmt::format("dd if='{}' of='{}' bs=8M seek=1M oflag=seek_bytes conv=notrunc "
                                 "status=none",
                                 volume, disk));
}

// Finds a number in the first "clone." file that has the key, written as the quoted key, a colon,
// one space and digits. A missing folder, file or key gives 0, so 0 can also mean that nothing was
// logged.
std::uint64_t logged(const fs::path& tools, const char* key) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tools, ec)) {
        if (!e.path().filename().string().starts_with("clone.")) continue;
        std::smatch m;
        const std::string text = read_text(e.path());
        if (std::regex_search(text, m, std::regex(fmt::format(R"("{}": (\d+))", key))))
            return std::stoull(m[1]);
    }
    return 0;
}

}  // namespace

bool run_used_clusters(const UsedClusters& s) {
    const fs::path machine = s.dir / "machine";
    const std::string volume = (s.dir / "ntfs-volume.raw").string();
    const std::string source = (s.dir / "ntfs-disk.raw").string();
    const std::string target = (s.dir / "ntfs-target.raw").string();
    const std::string target_volume = (s.dir / "ntfs-target-volume.raw").string();
    const std::string full_target = (s.dir / "full-target.raw").string();
    fmt::print(
        "\n== used clusters: clone disk:1 to disk:2 (verifying; pagefile excluded) against "
        "partclone.ntfs -b\n   (the volume's used blocks, device to device) and dd of the whole "
        "disk (bs=8M iflag=direct oflag=direct,dsync)\n");
    // A failure here is the one case that returns false; later failures are printed and return
    // true. partclone's target has the volume's size, the other two the disk's.
    if (!make_source(s.dir, volume, source, s.size) || !make_zeroed_file(target, s.size) ||
        !make_zeroed_file(target_volume, s.size - 2 * mib) ||
        !make_zeroed_file(full_target, s.size) || !write_bench_machine(machine, source, target, target_serial,
                             R"(,
    {"disk": 1, "partition": 1, "file_system": "NTFS", "label": "Data"})"))
        return false;
    fmt::print("source: an NTFS volume of {} MiB, a tenth of it pagefile.sys, a quarter written "
               "in fragments, a third of that deleted; load average {}\n",
               (s.size - 2 * mib) / mib, load_average());

    // What an earlier run left is cleared first, so that each clone starts from the same state and
    // the log read at the end belongs to the last run. Errors are ignored because on the first
    // round there may be nothing to remove.
    const auto ours = [&] {
        std::error_code ec;
        fs::remove_all(machine / "host.state", ec);
        for (const auto& e : fs::directory_iterator(machine / "sys" / "tools", ec))
            fs::remove(e.path(), ec);
        RunOptions options;
        options.environment = {{"KORVADISK_HOST", (machine / "host.json").string()}};
        // The failure message below builds the file name from the side's name, so "ours.err",
        // "partclone.err" and "dd.err" must match those names.
        options.error_file = (s.dir / "ours.err").string();
        options.output_file = (s.dir / "ours.out").string();
        return run_process({s.program, "clone", "--from", "disk:1", "--to", "disk:2", "--yes",
                            "--target-serial", target_serial},
                           options);
    };
    const auto partclone = [&] {
        RunOptions options;
        options.error_file = (s.dir / "partclone.err").string();
        return run_process({"partclone.ntfs", "-b", "-q", "-s", volume, "-O", target_volume},
                           options);
    };
    // Direct I/O goes around the page cache on both ends and dsync makes each write reach the
    // storage before the next, so the time includes the writing itself. notrunc writes over the
    // existing file instead of emptying it.
    const auto dd = [&] {
        RunOptions options;
        options.error_file = (s.dir / "dd.err").string();
        return run_process({"dd", "if=" + source, "of=" + full_target, "bs=8M", "iflag=direct",
                            "oflag=direct,dsync", "conv=notrunc"},
                           options);
    };
    std::vector<double> t_ours, t_partclone, t_dd;
    for (int round = 0; round < s.rounds; ++round) {
        // Each side goes first in turn.
        const std::vector<int> order = round % 3 == 0   ? std::vector<int>{0, 1, 2}
                                       : round % 3 == 1 ? std::vector<int>{1, 2, 0}
                                                        : std::vector<int>{2, 0, 1};
        // Side 0 is ours, 1 partclone, 2 dd. Round 0 runs 0, 1, 2, round 1 runs 1, 2, 0, round 2
        // runs 2, 0, 1, and round 3 starts over, so a count of rounds divisible by three gives
        // each side every place equally often.
        for (int side : order) {
            const Run r = side == 0 ? ours() : side == 1 ? partclone() : dd();
            const char* name = side == 0 ? "ours" : side == 1 ? "partclone" : "dd";
            // One failed run ends the section without a table, since the sides would no longer
            // have the same number of times.
            if (!r.ok) {
                fmt::print("used clusters failed ({}): {}\n", name,
                           read_text(s.dir / fmt::format("{}.err", name)));
                return true;
            }
            (side == 0 ? t_ours : side == 1 ? t_partclone : t_dd).push_back(r.seconds);
        }
        // A clone that skipped verification would be timed for less work. The first round is
        // enough to tell, as each round passes the same arguments; it must be read before the next
        // run overwrites the output.
        if (round == 0 && read_text(s.dir / "ours.out").find("verified") == std::string::npos) {
            fmt::print("used clusters failed (ours): the run did not verify\n{}\n",
                       read_text(s.dir / "ours.out"));
            return true;
        }
    }
    const fs::path tools = machine / "sys" / "tools";
    fmt::print("{:<12}{:>9}{:>9}\n", "", "min s", "med s");
    fmt::print("{:<12}{:>9.3f}{:>9.3f}\n", "ours", minimum(t_ours), median(t_ours));
    fmt::print("{:<12}{:>9.3f}{:>9.3f}\n", "partclone", minimum(t_partclone), median(t_partclone));
    fmt::print("{:<12}{:>9.3f}{:>9.3f}\n", "dd (whole)", minimum(t_dd), median(t_dd));
    // Medians of 2.0 s and 2.5 s give 0.80, which meets the goal; exactly 1.00 does too. At least
    // one round is needed, or both medians are 0 and the ratio means nothing.
    const double vs_partclone = median(t_ours) / median(t_partclone);
    fmt::print("ours / partclone: min {:.2f}, r.med {:.2f}  (goal at or below {:.2f}: {})\n",
               minimum(t_ours) / minimum(t_partclone), vs_partclone, partclone_goal,
               vs_partclone <= partclone_goal ? "met" : "above");
    fmt::print("ours / whole-disk dd: min {:.2f}, r.med {:.2f}\n", minimum(t_ours) / minimum(t_dd),
               median(t_ours) / median(t_dd));
    // The counts come from the last round's log and are cut to whole MiB.
    fmt::print("ours copied {} MiB and verified {} MiB; {} MiB of excluded files written as "
               "zeros; load average now {}\n",
               logged(tools, "bytes_written") / mib, logged(tools, "verified_bytes") / mib,
               logged(tools, "excluded_bytes") / mib, load_average());
    return true;
}

}  // namespace kd::bench
