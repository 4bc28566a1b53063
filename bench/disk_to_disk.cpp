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
#include "bench/ntfs_disk.h"
#include "bench/process_run.h"

namespace kd::bench {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t mib = 1ull << 20;
constexpr double data_disk_goal = 1.25;
constexpr double system_disk_goal = 1.0;
constexpr const char* target_serial = "KDBENCH-TARGET-2";

// An EFI system partition of 100 MiB, as Windows Setup makes it (an eighth of a small disk),
// then one data partition to the end.
bool write_partition_table(const std::string& path, std::uint64_t size) {
    const std::uint64_t efi_mib = std::clamp<std::uint64_t>(size / mib / 8, 1, 100);
    const Run r = run_process({"sgdisk", "-o", "-n", fmt::format("1:1M:+{}M", efi_mib), "-t",
                               "1:ef00", "-n", "2:0:0", "-t", "2:0700", path});
    return r.ok || fail_with("sgdisk could not partition " + path);
}

// A count the run's clone log records; 0 when it does not say.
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

std::uint64_t excluded_bytes(const fs::path& tools) {
    return logged(tools, "excluded_bytes");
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

struct Row {
    std::string label;
    std::string source;  // the source disk's file
    double goal = 1.0;
};

// Times our clone and dd on the machine as described, alternating, and prints one row (and
// the copy's own time below it); false when a side failed (said on the console). With
// `verify`, ours verifies and dd is followed by `cmp` of the two disks, its time added.
bool measure(const DiskToDisk& s, const fs::path& machine, const std::string& target,
             const Row& row, bool verify) {
    const auto run_ours = [&] {
        std::error_code ec;
        fs::remove_all(machine / "host.state", ec);  // every run finds the target online
        for (const auto& e : fs::directory_iterator(machine / "sys" / "tools", ec))
            fs::remove(e.path(), ec);
        RunOptions options;
        options.environment = {{"KORVADISK_HOST", (machine / "host.json").string()}};
        options.error_file = (s.dir / "ours.err").string();
        options.output_file = (s.dir / "ours.out").string();
        std::vector<std::string> args = {s.program, "clone",   "--from",          "disk:1",
                                         "--to",    "disk:2", "--yes", "--target-serial",
                                         target_serial};
        if (!verify) args.push_back("--no-verify");
        const Run r = run_process(args, options);
        settle(row.source, target);
        return r;
    };
    // Our target handle is unbuffered and write-through: dd gets the same with direct,dsync.
    // conv=notrunc: a file-backed disk keeps its blocks, as a device would.
    const auto run_dd = [&] {
        RunOptions options;
        options.error_file = (s.dir / "dd.err").string();
        Run r = run_process({"dd", "if=" + row.source, "of=" + target, "bs=8M", "iflag=direct",
                             "oflag=direct,dsync", "conv=notrunc"},
                            options);
        if (verify && r.ok) {
            settle(row.source, target);
            const Run compared = run_process({"cmp", "-s", row.source, target});
            r.seconds += compared.seconds;
            r.ok = compared.ok;
        }
        settle(row.source, target);
        return r;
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
                ours_bytes = logged(machine / "sys" / "tools", "bytes_written");
                // The target held zeros before the first run: ours must have copied every byte
                // (an excluded pagefile aside, which is zeros on the target).
                if (round == 0 && excluded_bytes(machine / "sys" / "tools") == 0 &&
                    !same_contents(row.source, target)) {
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
               row.label, minimum(ours), median(ours), minimum(dd), median(dd), ratio_min,
               ratio_median, size_mib / median(ours), size_mib / median(dd),
               ratio_median <= row.goal ? fmt::format("met ({:.2f})", row.goal)
                                        : fmt::format("above {:.2f}", row.goal));
    fmt::print("{:<16}{:>9.3f}{:>9.3f}{:>18}{:>8.2f}{:>8.2f}{:>12.1f}\n", "  its copy",
               minimum(ours_copy), median(ours_copy), "", minimum(ours_copy) / minimum(dd),
               median(ours_copy) / median(dd), size_mib / median(ours_copy));
    fmt::print("bytes written: ours {} (clone log), dd {}; load average now {}\n", ours_bytes,
               dd_bytes, load_average());
    return true;
}

}  // namespace

bool run_disk_to_disk(const DiskToDisk& s) {
    const fs::path machine = s.dir / "machine";
    const std::string target = (s.dir / "disk-target.raw").string();
    const std::string system_source = (s.dir / "system-disk.raw").string();
    fmt::print(
        "\n== unbuffered disk to disk: clone disk:1 to disk:2 against dd "
        "bs=8M iflag=direct oflag=direct,dsync; both disks synced and dropped from the page "
        "cache before every run\n");
    if (!write_partition_table(s.source, s.size) || !make_zeroed_file(target, s.size)) return false;
    // A data disk (no volumes: all of it read live, as the live-region pass then reads it
    // again), then a system disk made by mkfs.fat, mkntfs and ntfs-3g (its NTFS volume read
    // from a snapshot by its used clusters, only the EFI partition and the gaps live).
    std::vector<Row> rows = {{"data disk", s.source, data_disk_goal}};
    if (make_system_disk(s.dir, system_source, s.size))
        rows.push_back({"system disk", system_source, system_disk_goal});
    else
        fmt::print("(no system-disk row: its NTFS volume could not be built here)\n");
    fmt::print(
        "data disk: the mix with a GPT (EFI system partition, data partition), no volumes; "
        "system disk: a FAT32 EFI partition and an NTFS volume a third full, pagefile.sys a "
        "tenth of it (excluded); both disks are files; load average {}\n",
        load_average());
    // Each without verification (beside dd), then with it (beside dd and cmp).
    for (const bool verify : {false, true}) {
        fmt::print("{}\n{:<16}{:>9}{:>9}{:>9}{:>9}{:>8}{:>8}{:>12}{:>10}  {}\n",
                   verify ? "with verification (ours) and cmp after dd:"
                          : "without verification (--no-verify):",
                   "", "ours min", "med", "dd min", "med", "ratio", "r.med", "ours MiB/s",
                   "dd MiB/s", "goal");
        for (const Row& row : rows) {
            const bool volumes = row.source != s.source;
            const std::string source_volumes =
                volumes ? R"(,
    {"disk": 1, "partition": 1, "file_system": "FAT32"},
    {"disk": 1, "partition": 2, "file_system": "NTFS", "label": "Windows"})"
                        : "";
            if (!write_bench_machine(machine, row.source, target, target_serial, source_volumes))
                return false;
            settle(row.source, target);
            if (!measure(s, machine, target, row, verify)) return true;
        }
    }
    fmt::print(
        "MiB/s: the disk's size over the median time. Ours is the whole run: the plan,\n"
        "the copy, the live-region pass (it reads the regions read from the live disk\n"
        "again from the source and compares them with the fingerprints of what was\n"
        "written: all of a data disk, the EFI partition and the gaps of a system disk)\n"
        "and the layout check; \"its copy\" is the copy alone, as the run reports it\n"
        "(\"wrote ... in\", 0.1 s). Goal: r.med of the whole run at or below the row's.\n");
    return true;
}

}  // namespace kd::bench
