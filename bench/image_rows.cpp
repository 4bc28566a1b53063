/*
 * Times the clone program against qemu-img on the same raw source and prints their times, output
 * sizes and peak memory against fixed goals. A table of formats supplies both command lines;
 * run_pair runs each side once, run_rounds repeats that and gathers the times, and the public row
 * functions print the results. prepare_image_machine has to run first, because it makes the work
 * folder and the host.json that our runs are pointed at. Outputs reuse the same few names in the
 * work folder, so each side's output is measured, checked and deleted before the next side starts.
 * A failed format or a missed goal changes only what is printed, not the result of the row
 * functions.
 */
#include "bench/image_rows.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>

#include "bench/bench_files.h"
#include "bench/process_run.h"

namespace kd::bench {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t mib = 1ull << 20;
constexpr double flushed_goal = 0.9;  // ours / convert -t writeback, medians
constexpr double verify_goal = 1.0;   // ours / convert + compare, medians
constexpr double memory_goal_mib = 32;
constexpr double compressed_goal = 0.5;       // ours / convert -c, medians
constexpr double compressed_size_goal = 1.02;  // ours / convert -c, bytes

// One row of a table. Where `ours` is empty, the extension of the output path is all that tells
// our program the format, so a second kind with the same extension needs an explicit --format.
struct Format {
    std::string name;
    std::string extension;
    std::vector<std::string> ours;  // clone's arguments beyond --from and --to
    std::vector<std::string> qemu;  // convert's output options
    // Also selects the special cases: "vpc" when an image is opened, "parallels" when paths are
    // built.
    std::string driver;             // qemu's name of the format
};

const std::vector<Format>& formats() {
    // Built on the first call and kept, so the returned reference stays valid. force_size=on keeps
    // qemu-img from rounding a VHD's size to a disk geometry, which would make it differ from the
    // source's size.
    static const std::vector<Format> all = {
        {"RAW", "img", {}, {"-O", "raw"}, "raw"},
        {"VHD (fixed)",
         "vhd",
         {"--format", "vhd-fixed"},
         {"-O", "vpc", "-o", "subformat=fixed,force_size=on"},
         "vpc"},
        {"VHD (dynamic)", "vhd", {}, {"-O", "vpc", "-o", "subformat=dynamic,force_size=on"}, "vpc"},
        {"VHDX", "vhdx", {}, {"-O", "vhdx"}, "vhdx"},
        {"VMDK", "vmdk", {}, {"-O", "vmdk", "-o", "subformat=monolithicSparse"}, "vmdk"},
        {"VMDK (flat)",
         "vmdk",
         {"--format", "vmdk-flat"},
         {"-O", "vmdk", "-o", "subformat=monolithicFlat"},
         "vmdk"},
        {"QCOW2", "qcow2", {}, {"-O", "qcow2", "-o", "compat=1.1"}, "qcow2"},
        {"VDI", "vdi", {}, {"-O", "vdi"}, "vdi"},
        {"Parallels", "hdd", {}, {"-O", "parallels"}, "parallels"},
    };
    return all;
}

// The compressed kinds, beside the peer's compressing convert.
const std::vector<Format>& compressed_formats() {
    // Both extensions also occur in formats(), so here the extra arguments alone select the
    // compressed kind.
    static const std::vector<Format> all = {
        {"QCOW2, compr.", "qcow2", {"--compress"}, {"-O", "qcow2", "-c", "-o", "compat=1.1"},
         "qcow2"},
        {"VMDK (stream)",
         "vmdk",
         {"--format", "vmdk-stream"},
         {"-O", "vmdk", "-o", "subformat=streamOptimized"},
         "vmdk"},
    };
    return all;
}

// The name depends on the extension only: fixed and dynamic VHD both become out.vhd, which is why
// an output must be gone before the next run.
fs::path ours_path(const ImageRows& s, const Format& f) {
    return work_folder(s.dir) / ("out." + f.extension);
}
// What qemu-img opens of ours: a Parallels bundle by the data file inside it.
fs::path ours_opened(const ImageRows& s, const Format& f) {
    return f.driver == "parallels" ? ours_path(s, f) / "disk.hds" : ours_path(s, f);
}
// For Parallels, qemu-img writes a plain file, q.hds, where ours makes a folder. The "q" and "out"
// prefixes are what allocated_bytes and remove_outputs go by.
fs::path qemu_path(const ImageRows& s, const Format& f) {
    return work_folder(s.dir) / (f.driver == "parallels" ? "q.hds" : "q." + f.extension);
}

// Bytes the outputs (files, or a bundle's files) occupy on disk.
std::uint64_t allocated_bytes(const fs::path& folder, const std::string& prefix) {
    std::uint64_t total = 0;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
        // The path relative to the folder is matched, so a file inside a bundle, such as
        // out.hdd/disk.hds, counts by its bundle's name. A prefix also catches formats that write
        // more than one file.
        const std::string name = e.path().lexically_relative(folder).string();
        if (!name.starts_with(prefix)) continue;
        struct stat st {};
        // st_blocks is in units of 512 bytes whatever the file system's block size, so 8 blocks
        // are 4096 bytes and holes add nothing. Folders are left out.
        if (::stat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
            total += std::uint64_t(st.st_blocks) * 512;
    }
    return total;
}

// The sources lie in the same folder and survive only because their names start with neither "out"
// nor "q"; keep that so when adding files there. The sync at the end keeps the write-back of one
// side from falling into the other's time.
void remove_outputs(const ImageRows& s) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(work_folder(s.dir), ec)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("out") || name.starts_with("q")) fs::remove_all(e.path(), ec);
    }
    ::sync();
}

std::string opened_as(const std::string& driver, const fs::path& path) {
    // A VHD is sized by its footer's current size, not its geometry.
    const std::string options = driver == "vpc" ? ",force_size_calc=current_size" : "";
    // For example "driver=vpc,force_size_calc=current_size,file.filename=/tmp/x/work/q.vhd".
    return fmt::format("driver={}{},file.filename={}", driver, options, path.string());
}

// The answer is the run's ok, which is false when the contents differ and also when qemu-img could
// not do the comparison. Without its strict mode, images of different sizes still match if the
// extra part reads as zeros.
Run compare(const std::string& source, const std::string& driver, const fs::path& output) {
    return run_process({"qemu-img", "compare", "--image-opts", opened_as("raw", source),
                        opened_as(driver, output)});
}

// The result of one run of each side. The byte counts are taken before the outputs are deleted.
struct Pair {
    Run ours, qemu;
    std::uint64_t ours_bytes = 0, qemu_bytes = 0;
    bool checked = true;  // both outputs match the source (when checked)
};

// Runs both sides once, in the order asked for. `verify` is part of the timed work, while `check`
// compares the outputs afterwards, outside the measured times.
Pair run_pair(const ImageRows& s, const std::string& source, const Format& f, bool verify,
              bool qemu_first, bool check) {
    Pair p;
    const auto run_ours = [&] {
        std::vector<std::string> args = {s.program, "clone", "--from", source,
                                         "--to", ours_path(s, f).string()};
        args.insert(args.end(), f.ours.begin(), f.ours.end());
        if (!verify) args.push_back("--no-verify");
        RunOptions options;
        options.environment = {{"KORVADISK_HOST", (s.dir / "host.json").string()}};
        // Kept beside the work folder, not in it, so that remove_outputs leaves it for the failure
        // message of run_rounds to point at.
        options.output_file = (s.dir / "ours-last-run.txt").string();
        p.ours = run_process(args, options);
    };
    const auto run_qemu = [&] {
        std::vector<std::string> args = {"qemu-img", "convert", "-f", "raw", "-t", "writeback"};
        args.insert(args.end(), f.qemu.begin(), f.qemu.end());
        args.push_back(source);
        args.push_back(qemu_path(s, f).string());
        p.qemu = run_process(args);
        // Our program verifies within its own run, so the peer's compare is added to its time: a
        // convert of 2.0 s and a compare of 1.5 s count as 3.5 s. The two processes run one after
        // the other, so their peak memory is the larger value, not the sum.
        if (verify && p.qemu.ok) {
            const Run compared = compare(source, f.driver, qemu_path(s, f));
            p.qemu.seconds += compared.seconds;
            p.qemu.peak_kib = std::max(p.qemu.peak_kib, compared.peak_kib);
            // A mismatch here makes the whole peer run count as failed.
            p.qemu.ok = compared.ok;
        }
    };
    // Each side runs alone: the other's output is gone and synced before it starts.
    const auto finish_side = [&](bool ours) {
        const std::string prefix = ours ? "out" : "q";
        (ours ? p.ours_bytes : p.qemu_bytes) = allocated_bytes(work_folder(s.dir), prefix);
        // A side that failed is not compared; its ok already tells, and `checked` keeps its value.
        if (check && (ours ? p.ours.ok : p.qemu.ok))
            p.checked = p.checked &&
                        compare(source, f.driver, ours ? ours_opened(s, f) : qemu_path(s, f)).ok;
        // Must stay last: the size and the comparison both need the output.
        remove_outputs(s);
    };
    if (qemu_first) {
        run_qemu();
        finish_side(false);
        run_ours();
        finish_side(true);
    } else {
        run_ours();
        finish_side(true);
        run_qemu();
        finish_side(false);
    }
    return p;
}

std::string goal_text(double ratio, double goal) {
    return ratio <= goal ? "met" : fmt::format("above {:.2f}", goal);
}

// Every round of one format, alternating which side goes first; the first round checks both
// outputs against the source.
struct Rounds {
    // One time per round, in seconds, the same index in both for the same round.
    std::vector<double> ours, qemu;
    // The sizes and peak memory that get printed come from this pair, not from a median.
    Pair last;
    bool ok = true, checked = true;
};

Rounds run_rounds(const ImageRows& s, const std::string& source, const Format& f, bool verify) {
    Rounds r;
    // Stops at the first failed round. Its times are still added, so callers must look at `ok`
    // before using them. At least one round is needed for the minimum and median to have a value.
    for (int round = 0; round < s.rounds && r.ok; ++round) {
        // With five rounds, ours goes first in rounds 0, 2 and 4 and qemu-img in 1 and 3, so
        // neither side always profits from its place. Only round 0 pays for the check.
        r.last = run_pair(s, source, f, verify, round % 2 == 1, round == 0);
        r.ok = r.last.ours.ok && r.last.qemu.ok;
        r.checked = r.checked && r.last.checked;
        r.ours.push_back(r.last.ours.seconds);
        r.qemu.push_back(r.last.qemu.seconds);
    }
    // When both sides failed, ours is the one named.
    if (!r.ok)
        fmt::print("{:<15} failed ({}; see {})\n", f.name, r.last.ours.ok ? "qemu-img" : "ours",
                   (s.dir / "ours-last-run.txt").string());
    return r;
}

}  // namespace

// The machine description names this folder as the volume's mount point, "work", so the two have
// to change together.
fs::path work_folder(const fs::path& dir) {
    return dir / "work";
}

bool prepare_image_machine(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir / "tools", ec);
    fs::create_directories(work_folder(dir), ec);
    { std::ofstream disk(dir / "data.img", std::ios::binary); }
    // Grows the empty file made just above, which resize_file needs to find in place.
    fs::resize_file(dir / "data.img", 64 * mib, ec);
    if (ec) return fail_with("could not make the machine's data disk in " + dir.string());
    std::ofstream out(dir / "host.json");
    // The relative names match the folders and the disk file made above. This text does not pass
    // through fmt, so its braces are single.
    out << R"({
  "executable_path": "tools/Korvadisk.exe",
  "disks": [{"number": 0, "image": "data.img", "serial": "KDBENCH-DATA-0"}],
  "volumes": [{"disk": 0, "partition": 1, "mount_points": ["work"], "file_system": "NTFS"}]
}
)";
    return out.good() || fail_with("could not write the machine description");
}

bool run_image_rows(const ImageRows& s, const std::vector<ImageSource>& sources) {
    for (bool verify : {false, true}) {
        for (const ImageSource& source : sources) {
            fmt::print("\n== {}; source: {}\n",
                       verify ? "clone with verification, beside convert -t writeback + compare"
                              : "clone --no-verify, beside convert -t writeback",
                       source.name);
            fmt::print("{:<15}{:>9}{:>8}{:>9}{:>8}{:>7}{:>7}{:>9}{:>9}{:>8}  {}\n", "format",
                       "ours min", "med", "qemu min", "med", "ratio", "r.med", "ours MiB",
                       "qemu MiB", "peak", "goal");
            for (const Format& f : formats()) {
                const Rounds r = run_rounds(s, source.path, f, verify);
                // run_rounds has already printed the failure; the other formats go on.
                if (!r.ok) continue;
                // Binds by position: the names must follow the order of the fields in Rounds, and
                // swapping `ours` and `qemu` there would compile and turn the ratios round.
                const auto& [ours, qemu, last, ok, checked] = r;
                // The goal is judged on the medians; the ratio of the minimums is only shown.
                // Medians of 1.8 s and 2.4 s give 0.75, which meets 0.90.
                const double ratio = median(ours) / median(qemu);
                fmt::print(
                    "{:<15}{:>9.3f}{:>8.3f}{:>9.3f}{:>8.3f}{:>7.2f}{:>7.2f}{:>9.1f}{:>9.1f}{:>8.1f}"
                    "  {}{}\n",
                    f.name, minimum(ours), median(ours), minimum(qemu), median(qemu),
                    minimum(ours) / minimum(qemu), ratio,
                    static_cast<double>(last.ours_bytes) / mib,
                    static_cast<double>(last.qemu_bytes) / mib,
                    static_cast<double>(last.ours.peak_kib) / 1024,
                    goal_text(ratio, verify ? verify_goal : flushed_goal),
                    checked ? "" : "   OUTPUT DIFFERS FROM THE SOURCE");
            }
        }
    }
    fmt::print(
        "\nratio: ours / qemu-img of the minimum and (r.med) median times; below 1: ours is "
        "faster. peak: our process's peak memory in MiB.\nEvery output was compared with its "
        "source once (qemu-img compare); each run starts with the other's output deleted and "
        "the file system synced.\n");
    return true;
}

bool run_compressed_rows(const ImageRows& s, const std::vector<ImageSource>& sources) {
    for (const ImageSource& source : sources) {
        fmt::print("\n== compressed: clone --no-verify, beside convert -c -t writeback; source: {}\n",
                   source.name);
        fmt::print("{:<15}{:>9}{:>8}{:>9}{:>8}{:>7}{:>7}{:>9}{:>9}{:>7}{:>8}  {}\n", "format",
                   "ours min", "med", "qemu min", "med", "ratio", "r.med", "ours MiB",
                   "qemu MiB", "size", "peak", "goal");
        for (const Format& f : compressed_formats()) {
            // Neither side's time includes verification, but the first round still checks both
            // outputs against the source.
            const Rounds r = run_rounds(s, source.path, f, false);
            if (!r.ok) continue;
            const double ratio = median(r.ours) / median(r.qemu);
            // The lower bound of 1 avoids a division by zero when the peer's output occupies no
            // blocks.
            const double size_ratio = static_cast<double>(r.last.ours_bytes) /
                                      static_cast<double>(std::max<std::uint64_t>(r.last.qemu_bytes, 1));
            // Both conditions must hold: a time ratio of 0.45 with a size ratio of 1.03 misses the
            // goal.
            const bool met = ratio <= compressed_goal && size_ratio <= compressed_size_goal;
            fmt::print(
                "{:<15}{:>9.3f}{:>8.3f}{:>9.3f}{:>8.3f}{:>7.2f}{:>7.2f}{:>9.1f}{:>9.1f}{:>7.3f}"
                "{:>8.1f}  {}{}\n",
                f.name, minimum(r.ours), median(r.ours), minimum(r.qemu), median(r.qemu),
                minimum(r.ours) / minimum(r.qemu), ratio,
                static_cast<double>(r.last.ours_bytes) / mib,
                static_cast<double>(r.last.qemu_bytes) / mib, size_ratio,
                static_cast<double>(r.last.ours.peak_kib) / 1024,
                met ? "met"
                    : fmt::format("time {:.2f}, size {:.2f}", compressed_goal,
                                  compressed_size_goal),
                r.checked ? "" : "   OUTPUT DIFFERS FROM THE SOURCE");
        }
    }
    fmt::print("\nsize: our output's bytes / qemu-img's. Goal: at or below {:.2f} of the time "
               "with at most {:.0f}% more bytes.\n",
               compressed_goal, (compressed_size_goal - 1) * 100);
    return true;
}

bool run_scale_rows(const ImageRows& s, const ImageSource& source) {
    fmt::print("\n== scale, with verification; source: {}\n", source.name);
    fmt::print("{:<15}{:>9}{:>9}{:>7}{:>10}{:>10}{:>9}{:>9}  {}\n", "format", "ours s",
               "qemu s", "ratio", "ours MiB", "qemu MiB", "peak", "q.peak", "goal");
    for (const Format& f : formats()) {
        // One run per side, ours first, with verification and without the extra check, so the
        // figures are single times and not medians.
        const Pair p = run_pair(s, source.path, f, true, false, false);
        if (!p.ours.ok) {
            fmt::print("{:<15} failed (ours)\n", f.name);
            continue;
        }
        // From KiB to MiB: 32768 KiB is 32.0, which still meets the memory goal.
        const double peak = static_cast<double>(p.ours.peak_kib) / 1024;
        // A failed peer does not discard our figures: they are printed with dashes for the peer,
        // and only the memory goal is judged.
        if (!p.qemu.ok) {
            // qemu-img 7.2 cannot compare a 1 TiB Parallels image, its own output included.
            fmt::print("{:<15}{:>9.3f}{:>9}{:>7}{:>10.1f}{:>10}{:>9.1f}{:>9}  no peer (qemu-img "
                       "failed), memory {}\n",
                       f.name, p.ours.seconds, "-", "-", static_cast<double>(p.ours_bytes) / mib,
                       "-", peak, "-", peak <= memory_goal_mib ? "met" : "above");
            continue;
        }
        const double ratio = p.ours.seconds / p.qemu.seconds;
        fmt::print("{:<15}{:>9.3f}{:>9.3f}{:>7.2f}{:>10.1f}{:>10.1f}{:>9.1f}{:>9.1f}  {}\n", f.name,
                   p.ours.seconds, p.qemu.seconds, ratio,
                   static_cast<double>(p.ours_bytes) / mib,
                   static_cast<double>(p.qemu_bytes) / mib, peak,
                   static_cast<double>(p.qemu.peak_kib) / 1024,
                   ratio <= verify_goal && peak <= memory_goal_mib
                       ? "met"
                       : fmt::format("time {:.2f}, memory {:.0f} MiB", verify_goal,
                                     memory_goal_mib));
    }
    return true;
}

}  // namespace kd::bench
