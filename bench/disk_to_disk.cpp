#include "bench/disk_to_disk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_files.h"
#include "bench/process_run.h"

namespace kd::bench {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t mib = 1ull << 20;
constexpr double disk_goal = 1.1;
constexpr const char* target_serial = "KDBENCH-TARGET-2";

// An EFI system partition of 100 MiB, as Windows Setup makes it (an eighth of a small disk),
// then one data partition to the end.
bool write_partition_table(const std::string& path, std::uint64_t size) {
    const std::uint64_t efi_mib = std::clamp<std::uint64_t>(size / mib / 8, 1, 100);
    const Run r = run_process({"sgdisk", "-o", "-n", fmt::format("1:1M:+{}M", efi_mib), "-t",
                               "1:ef00", "-n", "2:0:0", "-t", "2:0700", path});
    return r.ok || fail_with("sgdisk could not partition " + path);
}

// A machine with a small system disk (the volume where the executable lies) and the two
// disks of the copy, 1 (the source) and 2 (the target). With `volumes`, the source's
// partitions are its FAT32 EFI volume and an NTFS volume, which the copy reads from a snapshot;
// without, they hold no volume and the whole disk is read live.
bool write_machine(const fs::path& machine, const std::string& source, const std::string& target,
                   bool volumes) {
    std::error_code ec;
    fs::create_directories(machine / "sys" / "tools", ec);
    { std::ofstream system(machine / "system.img", std::ios::binary); }
    fs::resize_file(machine / "system.img", 64 * mib, ec);
    if (ec) return fail_with("could not make the machine's system disk in " + machine.string());
    std::ofstream out(machine / "host.json");
    out << fmt::format(R"({{
  "executable_path": "sys/tools/Korvadisk.exe",
  "system_drive": "{}",
  "disks": [
    {{"number": 0, "image": "system.img", "serial": "KDBENCH-SYSTEM-0"}},
    {{"number": 1, "image": "{}", "serial": "KDBENCH-SOURCE-1"}},
    {{"number": 2, "image": "{}", "serial": "{}"}}
  ],
  "volumes": [
    {{"extents": [{{"disk": 0, "offset": 1048576, "length": 65011712}}],
     "mount_points": ["sys"], "file_system": "NTFS",
     "space": {{"total": 65011712, "free": 60000000}}}}{}
  ]
}}
)",
                       (machine / "sys").string(), source, target, target_serial,
                       volumes ? R"(,
    {"disk": 1, "partition": 1, "file_system": "FAT32", "space": {"total": 1048576, "free": 0}},
    {"disk": 1, "partition": 2, "file_system": "NTFS", "space": {"total": 1048576, "free": 0}})"
                               : "");
    return out.good() || fail_with("could not write the machine description");
}

// The bytes the run's clone log says were written; 0 when it does not say.
std::uint64_t logged_bytes_written(const fs::path& tools) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tools, ec)) {
        if (!e.path().filename().string().starts_with("clone.")) continue;
        std::smatch m;
        const std::string text = read_text(e.path());
        if (std::regex_search(text, m, std::regex(R"("bytes_written": (\d+))")))
            return std::stoull(m[1]);
    }
    return 0;
}

// The copy's own time, from its summary line "  wrote 2.0 GiB in 5.8s (...)"; 0 without one.
double copy_seconds(const fs::path& output) {
    std::smatch m;
    const std::string text = read_text(output);
    if (std::regex_search(text, m, std::regex(R"(\n  wrote .* in ([0-9.]+)s)")))
        return std::stod(m[1]);
    return 0;
}

// The bytes dd reports as copied on its last line; 0 when it does not say.
std::uint64_t dd_bytes_copied(const fs::path& report) {
    std::smatch m;
    const std::string text = read_text(report);
    if (std::regex_search(text, m, std::regex(R"((\d+) bytes .*copied)"))) return std::stoull(m[1]);
    return 0;
}

// Times our clone and dd on the machine as described, alternating, and prints one row (and
// the copy's own time below it); false when a side failed (said on the console).
bool measure(const DiskToDisk& s, const fs::path& machine, const std::string& target,
             const std::string& label) {
    const auto run_ours = [&] {
        std::error_code ec;
        fs::remove_all(machine / "host.state", ec);  // every run finds the target online
        for (const auto& e : fs::directory_iterator(machine / "sys" / "tools", ec))
            fs::remove(e.path(), ec);
        RunOptions options;
        options.environment = {{"KORVADISK_HOST", (machine / "host.json").string()}};
        options.error_file = (s.dir / "ours.err").string();
        options.output_file = (s.dir / "ours.out").string();
        return run_process({s.program, "clone", "--from", "disk:1", "--to", "disk:2", "--yes",
                            "--target-serial", target_serial, "--no-verify"},
                           options);
    };
    // Our target handle is unbuffered and write-through: dd gets the same with direct,dsync.
    // conv=notrunc: a file-backed disk keeps its blocks, as a device would.
    const auto run_dd = [&] {
        RunOptions options;
        options.error_file = (s.dir / "dd.err").string();
        return run_process({"dd", "if=" + s.source, "of=" + target, "bs=8M", "iflag=direct",
                            "oflag=direct,dsync", "conv=notrunc"},
                           options);
    };

    std::vector<double> ours, ours_copy, dd;
    std::uint64_t ours_bytes = 0, dd_bytes = 0;
    for (int round = 0; round < s.rounds; ++round) {
        const bool dd_first = round % 2 == 1;
        for (int side = 0; side < 2; ++side) {
            if ((side == 0) != dd_first) {
                const Run r = run_ours();
                if (!r.ok) {
                    fmt::print("disk to disk failed (ours): {}\n", read_text(s.dir / "ours.err"));
                    return false;
                }
                ours.push_back(r.seconds);
                ours_copy.push_back(copy_seconds(s.dir / "ours.out"));
                ours_bytes = logged_bytes_written(machine / "sys" / "tools");
                // The target held zeros before the first run: ours must have copied every byte.
                if (round == 0 && !same_contents(s.source, target)) {
                    fmt::print("disk to disk failed (ours): the target differs from the source\n");
                    return false;
                }
            } else {
                const Run r = run_dd();
                if (!r.ok) {
                    fmt::print("disk to disk failed (dd): {}\n", read_text(s.dir / "dd.err"));
                    return false;
                }
                dd.push_back(r.seconds);
                dd_bytes = dd_bytes_copied(s.dir / "dd.err");
            }
        }
    }
    const double ratio_min = minimum(ours) / minimum(dd);
    const double ratio_median = median(ours) / median(dd);
    const double size_mib = static_cast<double>(s.size) / mib;
    fmt::print("{:<16}{:>9.3f}{:>9.3f}{:>9.3f}{:>9.3f}{:>8.2f}{:>8.2f}{:>12.1f}{:>10.1f}  {}\n",
               label, minimum(ours), median(ours), minimum(dd), median(dd), ratio_min, ratio_median,
               size_mib / median(ours), size_mib / median(dd),
               ratio_median <= disk_goal ? "met" : fmt::format("above {:.2f}", disk_goal));
    fmt::print("{:<16}{:>9.3f}{:>9.3f}{:>18}{:>8.2f}{:>8.2f}{:>12.1f}\n", "  its copy",
               minimum(ours_copy), median(ours_copy), "", minimum(ours_copy) / minimum(dd),
               median(ours_copy) / median(dd), size_mib / median(ours_copy));
    fmt::print("bytes copied: ours {} (clone log), dd {}{}; load average now {}\n", ours_bytes,
               dd_bytes, ours_bytes == dd_bytes ? ", the same" : " - NOT THE SAME", load_average());
    return true;
}

}  // namespace

bool run_disk_to_disk(const DiskToDisk& s) {
    const fs::path machine = s.dir / "machine";
    const std::string target = (s.dir / "disk-target.raw").string();
    fmt::print(
        "\n== unbuffered disk to disk: clone disk:1 to disk:2 (--no-verify) against dd "
        "bs=8M iflag=direct oflag=direct,dsync\n");
    if (!write_partition_table(s.source, s.size) || !make_zeroed_file(target, s.size)) return false;
    fmt::print(
        "source: the mix with a GPT (EFI system partition, data partition); both disks "
        "are files; load average {}\n",
        load_average());
    fmt::print("{:<16}{:>9}{:>9}{:>9}{:>9}{:>8}{:>8}{:>12}{:>10}  {}\n", "", "ours min", "med",
               "dd min", "med", "ratio", "r.med", "ours MiB/s", "dd MiB/s", "goal");
    // A data disk (no volumes: all of it read live), then a system disk (its NTFS volume read
    // from a snapshot, only the EFI partition and the gaps live).
    for (const bool volumes : {false, true}) {
        if (!write_machine(machine, s.source, target, volumes)) return false;
        if (!measure(s, machine, target, volumes ? "system disk" : "data disk")) return true;
    }
    fmt::print(
        "MiB/s: the disk's size over the median time. Ours is the whole run: the plan,\n"
        "the copy, the live-region pass (it reads the regions read from the live disk\n"
        "again from both disks and compares them: all of a data disk, the EFI partition\n"
        "and the gaps of a system disk) and the layout check; \"its copy\" is the copy\n"
        "alone, as the run reports it (\"wrote ... in\", 0.1 s).\n"
        "Goal: r.med of the whole run at or below {:.2f}.\n",
        disk_goal);
    return true;
}

}  // namespace kd::bench
