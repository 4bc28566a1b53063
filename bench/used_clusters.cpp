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
#include "bench/process_run.h"

namespace kd::bench {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t mib = 1ull << 20;
constexpr double partclone_goal = 1.0;
constexpr const char* target_serial = "KDBENCH-TARGET-2";

bool shell(const std::string& command) {
    return run_process({"sh", "-c", command}).ok || fail_with("failed: " + command);
}

// Writes `files` files round-robin, one MiB at a time, until `total` bytes are written, so that
// each file ends up in many fragments; then deletes every third one, leaving holes between.
bool fill_volume(const fs::path& mount, std::uint64_t pagefile, std::uint64_t total) {
    std::vector<char> block(mib);
    std::mt19937_64 random(20261214);
    for (std::size_t i = 0; i < block.size(); i += 8) {
        const std::uint64_t v = random();
        std::memcpy(block.data() + i, &v, 8);
    }
    {
        std::ofstream out(mount / "pagefile.sys", std::ios::binary);
        for (std::uint64_t at = 0; out && at < pagefile; at += mib)
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        if (!out) return fail_with("could not write the pagefile");
    }
    constexpr int files = 12;
    std::vector<std::ofstream> outs;
    fs::create_directories(mount / "Data");
    for (int f = 0; f < files; ++f)
        outs.emplace_back(mount / "Data" / fmt::format("file{:02}.bin", f), std::ios::binary);
    for (std::uint64_t written = 0; written < total; written += mib) {
        std::ofstream& out = outs[(written / mib) % files];
        block[0] = static_cast<char>(written / mib);  // no two MiB alike
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
        out.flush();
        if (!out) return fail_with("could not fill the volume");
    }
    outs.clear();
    for (int f = 0; f < files; f += 3)
        fs::remove(mount / "Data" / fmt::format("file{:02}.bin", f));
    return true;
}

// The NTFS volume file, about a third full; then the disk holding it at 1 MiB.
bool make_source(const fs::path& dir, const std::string& volume, const std::string& disk,
                 std::uint64_t size) {
    const std::uint64_t volume_bytes = size - 2 * mib;
    if (!make_zeroed_file(volume, volume_bytes)) return false;
    if (!shell(fmt::format("mkntfs -F -f -q -c 4096 -s 512 -p 2048 -H 255 -S 63 -L Data '{}' "
                           ">/dev/null",
                           volume)))
        return false;
    const fs::path mount = dir / "mnt";
    fs::create_directories(mount);
    const fs::path pid = dir / "ntfs-3g.pid";
    if (!shell(fmt::format("ntfs-3g -o no_detach '{}' '{}' >/dev/null 2>&1 & echo $! > '{}'; "
                           "for i in $(seq 50); do mountpoint -q '{}' && exit 0; sleep 0.1; done; "
                           "exit 1",
                           volume, mount.string(), pid.string(), mount.string())))
        return false;
    const bool filled = fill_volume(mount, volume_bytes / 10, volume_bytes / 4);
    // ntfs-3g finishes writing after umount returns: wait for it to end.
    const bool unmounted = shell(fmt::format(
        "umount '{0}' && while kill -0 $(cat '{1}') 2>/dev/null; do sleep 0.1; done",
        mount.string(), pid.string()));
    if (!filled || !unmounted) return false;
    return make_zeroed_file(disk, size) &&
           shell(fmt::format("sgdisk -o -n 1:1M:+{}M -t 1:0700 '{}' >/dev/null", volume_bytes / mib,
                             disk)) &&
           shell(fmt::format("dd if='{}' of='{}' bs=8M seek=1M oflag=seek_bytes conv=notrunc "
                             "status=none",
                             volume, disk));
}

bool write_machine(const fs::path& machine, const std::string& source, const std::string& target) {
    std::error_code ec;
    fs::create_directories(machine / "sys" / "tools", ec);
    { std::ofstream system(machine / "system.img", std::ios::binary); }
    fs::resize_file(machine / "system.img", 64 * mib, ec);
    if (ec) return fail_with("could not make the machine's system disk");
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
     "space": {{"total": 65011712, "free": 60000000}}}},
    {{"disk": 1, "partition": 1, "file_system": "NTFS", "label": "Data"}}
  ]
}}
)",
                       (machine / "sys").string(), source, target, target_serial);
    return out.good() || fail_with("could not write the machine description");
}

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
    if (!make_source(s.dir, volume, source, s.size) || !make_zeroed_file(target, s.size) ||
        !make_zeroed_file(target_volume, s.size - 2 * mib) ||
        !make_zeroed_file(full_target, s.size) || !write_machine(machine, source, target))
        return false;
    fmt::print("source: an NTFS volume of {} MiB, a tenth of it pagefile.sys, a quarter written "
               "in fragments, a third of that deleted; load average {}\n",
               (s.size - 2 * mib) / mib, load_average());

    const auto ours = [&] {
        std::error_code ec;
        fs::remove_all(machine / "host.state", ec);
        for (const auto& e : fs::directory_iterator(machine / "sys" / "tools", ec))
            fs::remove(e.path(), ec);
        RunOptions options;
        options.environment = {{"KORVADISK_HOST", (machine / "host.json").string()}};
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
        for (int side : order) {
            const Run r = side == 0 ? ours() : side == 1 ? partclone() : dd();
            const char* name = side == 0 ? "ours" : side == 1 ? "partclone" : "dd";
            if (!r.ok) {
                fmt::print("used clusters failed ({}): {}\n", name,
                           read_text(s.dir / fmt::format("{}.err", name)));
                return true;
            }
            (side == 0 ? t_ours : side == 1 ? t_partclone : t_dd).push_back(r.seconds);
        }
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
    const double vs_partclone = median(t_ours) / median(t_partclone);
    fmt::print("ours / partclone: min {:.2f}, r.med {:.2f}  (goal at or below {:.2f}: {})\n",
               minimum(t_ours) / minimum(t_partclone), vs_partclone, partclone_goal,
               vs_partclone <= partclone_goal ? "met" : "above");
    fmt::print("ours / whole-disk dd: min {:.2f}, r.med {:.2f}\n", minimum(t_ours) / minimum(t_dd),
               median(t_ours) / median(t_dd));
    fmt::print("ours copied {} MiB and verified {} MiB; {} MiB of excluded files written as "
               "zeros; load average now {}\n",
               logged(tools, "bytes_written") / mib, logged(tools, "verified_bytes") / mib,
               logged(tools, "excluded_bytes") / mib, load_average());
    return true;
}

}  // namespace kd::bench
