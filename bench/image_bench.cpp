// Times each of the program's own image writers against `qemu-img convert` to the same format
// from the same source, both as separate processes, alternating over several rounds, and prints
// the minimum and median times and their ratio ours / qemu-img (below 1: ours is faster). Two
// modes: through the page cache (neither side flushes), and durable (qemu-img -t writeback,
// which ends with one fdatasync, against our finish, which flushes). Two sources: a mix of
// 256 KiB pieces and a file-system-like one of 4 KiB aligned runs. A scale check then writes a
// 1 TiB sparse disk holding 32 MiB of data and compares the files' allocated sizes and our peak
// memory with the small disk's. Our side is the engine's whole copy (copy_whole). A clone
// section adds verification: copy_whole + verify_whole against qemu-img convert + qemu-img
// compare. An unbuffered disk-to-disk section runs our executable's clone from one disk of an
// emulated machine onto another against dd with direct I/O (bench/disk_to_disk.h). It never
// fails on a time.
//
// kd_image_bench [--size BYTES] [--rounds N] [--dir PARENT] [--keep] [--no-convert]
//                [--no-flushed] [--no-clone] [--no-disk] [--no-used] [--no-scale]
// (--keep leaves the folder and its sources in place)
// kd_image_bench --write FORMAT SOURCE TARGET [--no-flush] [--verify]   (one of our runs)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/disk_to_disk.h"
#include "bench/process_run.h"
#include "bench/used_clusters.h"
#include "core/copy/copy_whole.h"
#include "core/copy/verify.h"
#include "core/diag/size_text.h"
#include "core/image/create_image.h"
#include "core/image/image_detection.h"
#include "core/image/raw_image.h"
#include "platform/emulated/emulated_host.h"
#include "platform/sys.h"

namespace {

using namespace kd;
using bench::median;
using bench::minimum;
using bench::Run;
using bench::run_process;

constexpr std::uint64_t kib = 1024;
constexpr std::uint64_t mib = 1024 * kib;
constexpr std::uint64_t chunk_bytes = 8 * mib;
constexpr double page_cache_goal = 0.77;
constexpr double flushed_goal = 1.0;

// The machine of our side when neither side flushes: flushes are left to the page cache.
class PageCacheHost final : public emulated::EmulatedHost {
  public:
    PageCacheHost() : EmulatedHost(emulated::bare_machine()) {}
    Result<void> flush_file_buffers(sys::Handle) override { return {}; }
};

struct Contender {
    ImageFormat format;
    std::string key;                // the --write name
    std::string name;               // the target's file name
    std::vector<std::string> qemu;  // qemu-img convert's output options
};

const std::vector<Contender>& contenders() {
    static const std::vector<Contender> all = {
        {ImageFormat::Raw, "raw", "out.img", {"-O", "raw"}},
        {ImageFormat::VhdFixed,
         "vhd-fixed",
         "out.vhd",
         {"-O", "vpc", "-o", "subformat=fixed,force_size=on"}},
        {ImageFormat::VmdkFlat,
         "vmdk-flat",
         "out.vmdk",
         {"-O", "vmdk", "-o", "subformat=monolithicFlat"}},
        {ImageFormat::Vmdk, "vmdk", "out.vmdk", {"-O", "vmdk", "-o", "subformat=monolithicSparse"}},
        {ImageFormat::Qcow2, "qcow2", "out.qcow2", {"-O", "qcow2", "-o", "compat=1.1"}},
        {ImageFormat::Vdi, "vdi", "out.vdi", {"-O", "vdi"}},
        {ImageFormat::Parallels, "parallels", "out.hdd", {"-O", "parallels"}},
    };
    return all;
}

// --- sources

struct Rng {
    std::uint64_t state = 0x2545F4914F6CDD1Dull;
    std::uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    std::uint64_t below(std::uint64_t n) { return next() % n; }
};

enum class Fill { Random, Text, Zeros };

void fill(Rng& rng, Fill kind, std::span<std::byte> out) {
    if (kind == Fill::Random) {
        for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
            const std::uint64_t v = rng.next();
            std::memcpy(out.data() + i, &v, 8);
        }
    } else if (kind == Fill::Text) {
        // Log-like lines: repetitive, with a little variation in every 4 KiB.
        constexpr std::string_view line = "2026-12-13 14:45:02 INFO service heartbeat ok\n";
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<std::byte>(line[i % line.size()]);
        for (std::size_t i = 0; i + 8 <= out.size(); i += 4096) {
            const std::uint64_t v = rng.next();
            std::memcpy(out.data() + i, &v, 8);
        }
    } else {
        std::fill(out.begin(), out.end(), std::byte{0});
    }
}

struct Extent {
    std::uint64_t offset;
    std::uint64_t length;
    Fill kind;
};

// Per 256 KiB piece: 25% random, 25% compressible text, 10% written zeros, 40% holes.
std::vector<Extent> mix_extents(std::uint64_t size) {
    Rng rng;
    std::vector<Extent> out;
    for (std::uint64_t at = 0; at < size; at += 256 * kib) {
        const std::uint64_t r = rng.below(100);
        if (r >= 60) continue;
        out.push_back({at, std::min(256 * kib, size - at),
                       r < 25   ? Fill::Random
                       : r < 50 ? Fill::Text
                                : Fill::Zeros});
    }
    return out;
}

// A file system's picture: runs of 4 KiB to 256 KiB at 4 KiB boundaries, gaps of 0 to 384 KiB,
// random or text (about 45% of the disk holds data).
std::vector<Extent> runs_extents(std::uint64_t size) {
    Rng rng;
    rng.state ^= 0x9E3779B97F4A7C15ull;
    std::vector<Extent> out;
    for (std::uint64_t at = 4 * kib * rng.below(96); at < size;) {
        const std::uint64_t length = std::min(4 * kib * (1 + rng.below(64)), size - at);
        out.push_back({at, length, rng.below(2) ? Fill::Random : Fill::Text});
        at += length + 4 * kib * rng.below(97);
    }
    return out;
}

// 32 MiB of data in 1 MiB pieces spread evenly over the disk.
std::vector<Extent> scale_extents(std::uint64_t size) {
    std::vector<Extent> out;
    for (std::uint64_t k = 0; k < 32; ++k)
        out.push_back({size / 32 * k / mib * mib, mib, k % 2 ? Fill::Random : Fill::Text});
    return out;
}

bool fail_with(const std::string& message) {
    fmt::print(stderr, "kd_image_bench: {}\n", message);
    return false;
}

// A sparse raw file holding the extents; the rest is holes.
bool make_source(const std::string& path, std::uint64_t size, const std::vector<Extent>& extents) {
    auto created = create_raw_image(path, size, 512);
    if (!created) return fail_with(created.error().message);
    Rng rng;
    std::vector<std::byte> buffer;
    for (const Extent& e : extents) {
        buffer.resize(e.length);
        fill(rng, e.kind, buffer);
        if (auto r = created->sink->write_at(e.offset, buffer); !r)
            return fail_with(r.error().message());
    }
    return true;  // the bench's own file: no need to flush
}

// --- our side (a child process)

int write_one(const std::string& key, const std::string& source, const std::string& target,
              bool flush, bool verify) {
    std::unique_ptr<sys::Host> host;
    if (flush) {
        auto made = sys::make_platform_host();
        if (!made) return fail_with(made.error().message()), 1;
        host = std::move(*made);
    } else {
        host = std::make_unique<PageCacheHost>();
    }
    sys::install_host(std::move(host));
    const auto c = std::ranges::find(contenders(), key, &Contender::key);
    if (c == contenders().end()) return fail_with("no format " + key), 2;
    auto src = open_image(source);
    if (!src) return fail_with(src.error().message), 1;
    auto created = create_image(c->format, target, (*src)->size(), 512);
    if (!created) return fail_with(created.error().message), 1;
    auto copied = copy_whole(**src, *created->sink, {});
    if (!copied) return fail_with(copied.error().message), 1;
    if (auto r = created->sink->finish(); !r) return fail_with(r.error().message()), 1;
    if (verify) {
        auto verified = verify_whole(**src, *created->sink, (*src)->size(), {});
        if (!verified) return fail_with(verified.error().message), 1;
        if (verified->mismatch) return fail_with(mismatch_report_text(*verified->mismatch)), 1;
    }
    return 0;
}

// --- the parent

// Bytes the file or the folder's files occupy on disk.
std::uint64_t allocated_bytes(const std::filesystem::path& path) {
    std::uint64_t total = 0;
    const auto add = [&](const std::filesystem::path& p) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) total += std::uint64_t(st.st_blocks) * 512;
    };
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        for (const auto& e : std::filesystem::directory_iterator(path, ec))
            add(e.path());
    } else {
        add(path);
    }
    return total;
}

void remove_outputs(const std::filesystem::path& dir) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        if (e.path().filename().string().starts_with("out"))
            std::filesystem::remove_all(e.path(), ec);
    }
}

// Our file and qemu-img's for one contender (qemu-img writes a Parallels disk as the .hds
// itself, not a bundle; a flat VMDK's data file lies beside the descriptor).
std::vector<std::filesystem::path> outputs(const std::filesystem::path& dir, const Contender& c,
                                           bool ours) {
    if (ours) {
        if (c.format == ImageFormat::VmdkFlat) return {dir / c.name, dir / "out-flat.vmdk"};
        return {dir / c.name};
    }
    if (c.format == ImageFormat::Parallels) return {dir / "out-qemu.hds"};
    if (c.format == ImageFormat::VmdkFlat)
        return {dir / "out-qemu.vmdk", dir / "out-qemu-flat.vmdk"};
    return {dir / ("out-qemu-" + c.name)};
}

struct Pair {
    Run ours, qemu;
    std::uint64_t ours_bytes = 0, qemu_bytes = 0;
};

// `verify`: both sides also compare the result with the source (ours: verify_whole in the same
// process; qemu-img: a `qemu-img compare` after the convert, its time added).
Pair run_pair(const std::string& self, const std::filesystem::path& dir, const std::string& source,
              const Contender& c, bool flush, bool qemu_first, bool verify = false) {
    Pair p;
    const auto run_ours = [&] {
        std::vector<std::string> args = {self, "--write", c.key, source, (dir / c.name).string()};
        if (!flush) args.push_back("--no-flush");
        if (verify) args.push_back("--verify");
        p.ours = run_process(args);
        for (const auto& f : outputs(dir, c, true))
            p.ours_bytes += allocated_bytes(f);
    };
    const auto run_qemu = [&] {
        std::vector<std::string> args = {"qemu-img", "convert", "-f", "raw"};
        args.insert(args.end(), c.qemu.begin(), c.qemu.end());
        if (flush) args.insert(args.end(), {"-t", "writeback"});
        args.push_back(source);
        args.push_back(outputs(dir, c, false).front().string());
        p.qemu = run_process(args);
        if (verify && p.qemu.ok) {
            const Run compared = run_process({"qemu-img", "compare", "-f", "raw", "-F", c.qemu[1],
                                              source, outputs(dir, c, false).front().string()});
            p.qemu.seconds += compared.seconds;
            p.qemu.ok = compared.ok;
        }
        for (const auto& f : outputs(dir, c, false))
            p.qemu_bytes += allocated_bytes(f);
    };
    if (qemu_first) {
        run_qemu();
        run_ours();
    } else {
        run_ours();
        run_qemu();
    }
    remove_outputs(dir);
    return p;
}

struct Figures {
    std::vector<double> ours, qemu;
    Pair last;
    bool ok = false;
    double ratio_min() const { return minimum(ours) / minimum(qemu); }
    double ratio_median() const { return median(ours) / median(qemu); }
};

struct Options {
    std::uint64_t size = 2ull << 30;
    int rounds = 5;
    std::filesystem::path parent;
    bool keep = false;
    bool convert = true;  // the page-cache convert tables
    bool flushed = true;  // the tables where both sides flush
    bool clone = true;
    bool disk = true;  // the unbuffered disk-to-disk section
    bool used = true;  // the used-cluster section (root, FUSE, ntfs-3g and partclone)
    bool scale = true;
};

std::optional<Options> parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--size" && i + 1 < argc) {
            o.size = std::stoull(argv[++i]) / mib * mib;
        } else if (arg == "--rounds" && i + 1 < argc) {
            o.rounds = std::max(1, std::stoi(argv[++i]));
        } else if (arg == "--dir" && i + 1 < argc) {
            o.parent = argv[++i];
        } else if (arg == "--keep") {
            o.keep = true;
        } else if (arg == "--no-scale") {
            o.scale = false;
        } else if (arg == "--no-convert") {
            o.convert = false;
        } else if (arg == "--no-flushed") {
            o.flushed = false;
        } else if (arg == "--no-clone") {
            o.clone = false;
        } else if (arg == "--no-disk") {
            o.disk = false;
        } else if (arg == "--no-used") {
            o.used = false;
        } else {
            fmt::print(stderr,
                       "usage: kd_image_bench [--size BYTES] [--rounds N] [--dir PARENT] [--keep] "
                       "[--no-convert] [--no-flushed] [--no-clone] [--no-disk] [--no-used] "
                       "[--no-scale]\n");
            return std::nullopt;
        }
    }
    if (o.size == 0) o.size = mib;
    if (o.parent.empty()) o.parent = std::filesystem::temp_directory_path();
    return o;
}

// Reads a file once so that both sides find it in the page cache.
void warm(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    std::vector<char> buffer(chunk_bytes);
    for (off_t at = 0;; at += static_cast<off_t>(buffer.size())) {
        const off_t data = ::lseek(fd, at, SEEK_DATA);
        if (data < 0) break;
        at = data;
        if (::pread(fd, buffer.data(), buffer.size(), at) <= 0) break;
    }
    ::close(fd);
}

std::string mode_name(bool flush) {
    return flush ? "both flush (qemu-img -t writeback)" : "page cache (no flush)";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::string(argv[1]) == "--write") {
        bool flush = true, verify = false;
        for (int i = 5; i < argc; ++i) {
            flush = flush && std::string(argv[i]) != "--no-flush";
            verify = verify || std::string(argv[i]) == "--verify";
        }
        return write_one(argv[2], argv[3], argv[4], flush, verify);
    }
    const auto options = parse(argc, argv);
    if (!options) return 2;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it is measured, also into a file
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    {
        auto host = sys::make_platform_host();
        if (!host) return fail_with(host.error().message()), 1;
        sys::install_host(std::move(*host));
    }

    std::string pattern = (options->parent / "kd-image-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        return fail_with("could not make a folder in " + options->parent.string()), 1;
    const std::filesystem::path dir = pattern;
    fmt::print("Folder: {}\n", dir.string());

    struct Source {
        std::string name;
        std::string path;
    };
    const std::vector<Source> sources = {
        {"mix of 256 KiB pieces (25% random, 25% text, 10% zeros, 40% holes)",
         (dir / "source-mix.raw").string()},
        {"4 KiB aligned runs of 4-256 KiB (random or text, ~45% data)",
         (dir / "source-runs.raw").string()},
    };
    if (!make_source(sources[0].path, options->size, mix_extents(options->size)) ||
        !make_source(sources[1].path, options->size, runs_extents(options->size)))
        return 1;
    for (const auto& s : sources)
        warm(s.path);

    fmt::print(
        "Disk size {}, {} rounds per figure; times are wall-clock seconds of each process.\n",
        size_text(options->size), options->rounds);
    std::map<std::string, long> small_peak;  // our peak memory per format, at this size
    // Runs one contender `rounds` times, alternating which side goes first.
    const auto measure = [&](const Source& s, const Contender& c, bool flush, bool verify) {
        Figures f;
        for (int round = 0; round < options->rounds; ++round) {
            f.last = run_pair(self, dir, s.path, c, flush, round % 2 == 1, verify);
            if (!f.last.ours.ok || !f.last.qemu.ok) return f;
            f.ours.push_back(f.last.ours.seconds);
            f.qemu.push_back(f.last.qemu.seconds);
            small_peak[c.key] = std::max(small_peak[c.key], f.last.ours.peak_kib);
        }
        f.ok = true;
        return f;
    };
    // The page-cache ratio (of the medians) per source and format, for the clone section.
    std::map<std::pair<std::string, std::string>, double> convert_ratio;
    for (bool flush : {false, true}) {
        if (!(flush ? options->flushed : options->convert)) continue;
        const double goal = flush ? flushed_goal : page_cache_goal;
        for (const auto& s : sources) {
            fmt::print("\n== {}; source: {}\n", mode_name(flush), s.name);
            fmt::print("{:<16}{:>9}{:>9}{:>9}{:>9}{:>8}{:>8}{:>10}{:>10}{:>9}  {}\n", "format",
                       "ours min", "med", "qemu min", "med", "ratio", "r.med", "ours MiB",
                       "qemu MiB", "peak MiB", "goal");
            for (const auto& c : contenders()) {
                const Figures f = measure(s, c, flush, false);
                if (!f.ok) {
                    fmt::print("{:<16} failed ({})\n", display_name(c.format),
                               f.last.ours.ok ? "qemu-img" : "ours");
                    continue;
                }
                if (!flush) convert_ratio[{s.path, c.key}] = f.ratio_median();
                fmt::print(
                    "{:<16}{:>9.3f}{:>9.3f}{:>9.3f}{:>9.3f}{:>8.2f}{:>8.2f}{:>10.1f}{:>10.1f}"
                    "{:>9.1f}  {}\n",
                    display_name(c.format), minimum(f.ours), median(f.ours), minimum(f.qemu),
                    median(f.qemu), f.ratio_min(), f.ratio_median(),
                    static_cast<double>(f.last.ours_bytes) / mib,
                    static_cast<double>(f.last.qemu_bytes) / mib,
                    static_cast<double>(f.last.ours.peak_kib) / 1024,
                    f.ratio_median() <= goal ? "met" : fmt::format("above {:.2f}", goal));
            }
        }
    }
    if (options->clone) {
        // An image cloned into each format: without verification (the convert above) and with
        // it, our copy_whole + verify_whole against qemu-img convert + qemu-img compare.
        for (const auto& s : sources) {
            fmt::print("\n== clone, page cache; source: {}\n", s.name);
            fmt::print("{:<16}{:>11}{:>9}{:>9}{:>9}{:>9}{:>8}{:>8}\n", "format", "no-verify",
                       "ours min", "med", "qemu min", "med", "ratio", "r.med");
            for (const auto& c : contenders()) {
                const Figures f = measure(s, c, false, true);
                const auto known = convert_ratio.find({s.path, c.key});
                const std::string plain = known == convert_ratio.end()
                                              ? std::string("-")
                                              : fmt::format("{:.2f}", known->second);
                if (!f.ok) {
                    fmt::print("{:<16}{:>11} verify failed ({})\n", display_name(c.format), plain,
                               f.last.ours.ok ? "qemu-img" : "ours");
                    continue;
                }
                fmt::print("{:<16}{:>11}{:>9.3f}{:>9.3f}{:>9.3f}{:>9.3f}{:>8.2f}{:>8.2f}\n",
                           display_name(c.format), plain, minimum(f.ours), median(f.ours),
                           minimum(f.qemu), median(f.qemu), f.ratio_min(), f.ratio_median());
            }
        }
        fmt::print(
            "no-verify: r.med of the page-cache convert above; the other columns copy "
            "and verify.\n");
    }
    fmt::print(
        "\nratio: ours / qemu-img of the minimum and (r.med) median times; below 1: ours is "
        "faster.\nGoal: at or below {:.2f} through the page cache, at or below {:.2f} when "
        "both flush; memory flat in disk size.\n",
        page_cache_goal, flushed_goal);

    if (options->disk) {
        const std::string disk_source = (dir / "disk-source.raw").string();
        if (!make_source(disk_source, options->size, mix_extents(options->size))) return 1;
        if (!bench::run_disk_to_disk(
                {dir, KD_PROGRAM, disk_source, options->size, options->rounds}))
            return 1;
        std::error_code ec;
        for (const char* name : {"disk-source.raw", "disk-target.raw", "machine"})
            std::filesystem::remove_all(dir / name, ec);
    }

    if (options->used) {
        if (!bench::run_used_clusters({dir, KD_PROGRAM, options->size, options->rounds})) return 1;
        std::error_code ec;
        for (const char* name : {"ntfs-volume.raw", "ntfs-disk.raw", "ntfs-target.raw",
                                 "ntfs-target-volume.raw", "full-target.raw", "machine", "mnt"})
            std::filesystem::remove_all(dir / name, ec);
    }

    if (options->scale) {
        constexpr std::uint64_t tib = mib << 20;
        const std::string big = (dir / "source-1tib.raw").string();
        for (const auto& s : sources)
            std::filesystem::remove(s.path);
        fmt::print("\n== scale: a 1 TiB sparse disk holding 32 MiB of data, page cache\n");
        if (!make_source(big, tib, scale_extents(tib))) return 1;
        warm(big);
        fmt::print("{:<16}{:>10}{:>10}{:>10}{:>10}{:>14}\n", "format", "ours s", "qemu s",
                   "ours MiB", "qemu MiB", "peak MiB");
        for (const auto& c : contenders()) {
            const Pair p = run_pair(self, dir, big, c, false, false);
            if (!p.ours.ok || !p.qemu.ok) {
                fmt::print("{:<16} failed ({})\n", display_name(c.format),
                           p.ours.ok ? "qemu-img" : "ours");
                continue;
            }
            fmt::print("{:<16}{:>10.3f}{:>10.3f}{:>10.1f}{:>10.1f}{:>7.1f} ({:.1f})\n",
                       display_name(c.format), p.ours.seconds, p.qemu.seconds,
                       static_cast<double>(p.ours_bytes) / mib,
                       static_cast<double>(p.qemu_bytes) / mib,
                       static_cast<double>(p.ours.peak_kib) / 1024,
                       static_cast<double>(small_peak[c.key]) / 1024);
        }
        fmt::print("peak MiB: our process at 1 TiB (and at {}).\n", size_text(options->size));
    }
    if (!options->keep) std::filesystem::remove_all(dir);
    return 0;
}
