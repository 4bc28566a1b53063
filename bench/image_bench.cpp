// The benchmark: the shipped program, `Korvadisk clone`, timed beside a peer tool doing the same
// work on the same input, both as separate processes, alternating over several rounds; it prints
// the minimum and median times and their ratios, ours / peer, with the goal of each row, and
// never fails on a time.
// - Images: a sparse raw source cloned into each of the nine formats beside `qemu-img convert
//   -t writeback` (both flush), without verification and with it (beside convert + compare),
//   every output checked once (bench/image_rows.h).
// - Scale: sources of 64 GiB and 1 TiB holding 256 MiB of data, with verification and peak
//   memory.
// - Disk to disk: our clone between two disks of an emulated machine beside dd with direct I/O
//   (bench/disk_to_disk.h), then the same clone killed half way and resumed beside a fresh full
//   run (bench/resume_rows.h); used clusters: an NTFS volume beside partclone
//   (bench/used_clusters.h).
// - Compressed: our compressed qcow2 and streamOptimized VMDK beside `qemu-img convert -c` and
//   its streamOptimized output, times and sizes (after the image rows; --only-compressed skips
//   those).
//
// kd_image_bench [--size BYTES] [--rounds N] [--dir PARENT] [--keep] [--no-images]
//                [--no-compressed] [--only-compressed] [--no-disk] [--no-used] [--no-scale]
// (--keep leaves the folder and its sources in place)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/disk_to_disk.h"
#include "bench/resume_rows.h"
#include "bench/image_rows.h"
#include "bench/process_run.h"
#include "bench/used_clusters.h"
#include "core/diag/size_text.h"
#include "core/image/raw_image.h"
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

// 256 MiB of data in 1 MiB pieces spread evenly over the disk.
std::vector<Extent> scale_extents(std::uint64_t size) {
    std::vector<Extent> out;
    for (std::uint64_t k = 0; k < 256; ++k)
        out.push_back({size / 256 * k / mib * mib, mib, k % 2 ? Fill::Random : Fill::Text});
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

struct Options {
    std::uint64_t size = 2ull << 30;
    int rounds = 5;
    std::filesystem::path parent;
    bool keep = false;
    bool images = true;
    bool disk = true;  // the unbuffered disk-to-disk section
    bool used = true;  // the used-cluster section (root, FUSE, ntfs-3g and partclone)
    bool scale = true;
    bool compressed = true;  // the compressed kinds beside convert -c (with the image rows)
    bool only_compressed = false;  // of the image rows, only those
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
        } else if (arg == "--no-compressed") {
            o.compressed = false;
        } else if (arg == "--only-compressed") {
            o.only_compressed = true;
        } else if (arg == "--no-scale") {
            o.scale = false;
        } else if (arg == "--no-images") {
            o.images = false;
        } else if (arg == "--no-disk") {
            o.disk = false;
        } else if (arg == "--no-used") {
            o.used = false;
        } else {
            fmt::print(stderr,
                       "usage: kd_image_bench [--size BYTES] [--rounds N] [--dir PARENT] [--keep] "
                       "[--no-images] [--no-compressed] [--only-compressed] [--no-disk] "
                       "[--no-used] [--no-scale]\n");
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

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    if (!options) return 2;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it is measured, also into a file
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
    if (!bench::prepare_image_machine(dir)) return 1;
    const bench::ImageRows rows{dir, KD_PROGRAM, options->rounds};
    const std::filesystem::path work = bench::work_folder(dir);

    if (options->images) {
        const std::vector<bench::ImageSource> sources = {
            {"mix of 256 KiB pieces (25% random, 25% text, 10% zeros, 40% holes)",
             (work / "source-mix.raw").string()},
            {"4 KiB aligned runs of 4-256 KiB (random or text, ~45% data)",
             (work / "source-runs.raw").string()},
        };
        if (!make_source(sources[0].path, options->size, mix_extents(options->size)) ||
            !make_source(sources[1].path, options->size, runs_extents(options->size)))
            return 1;
        for (const auto& s : sources)
            warm(s.path);
        fmt::print("Disk size {}, {} rounds per figure; times are wall-clock seconds of each "
                   "process.\n",
                   size_text(options->size), options->rounds);
        if (!options->only_compressed) {
            bench::run_image_rows(rows, sources);
            fmt::print(
                "Goal: at or below 0.90 without verification, at or below 1.00 with it.\n");
        }
        if (options->compressed) bench::run_compressed_rows(rows, sources);
        for (const auto& s : sources)
            std::filesystem::remove(s.path);
    }

    if (options->disk) {
        const std::string disk_source = (dir / "disk-source.raw").string();
        if (!make_source(disk_source, options->size, mix_extents(options->size))) return 1;
        const bench::DiskToDisk disk{dir, KD_PROGRAM, disk_source, options->size, options->rounds};
        if (!bench::run_disk_to_disk(disk)) return 1;
        if (!bench::run_resume_rows(disk)) return 1;
        std::error_code ec;
        for (const char* name : {"disk-source.raw", "disk-target.raw", "system-disk.raw", "machine", "mnt"})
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
        for (const std::uint64_t size : {std::uint64_t{64} << 30, std::uint64_t{1} << 40}) {
            const bench::ImageSource big{
                fmt::format("a {} sparse disk holding 256 MiB of data", size_text(size)),
                (work / "source-scale.raw").string()};
            if (!make_source(big.path, size, scale_extents(size))) return 1;
            warm(big.path);
            bench::run_scale_rows(rows, big);
            std::filesystem::remove(big.path);
        }
        fmt::print("Goal: at or below 1.00 of convert + compare, and at most 32 MiB of peak "
                   "memory (peak: ours, q.peak: qemu-img's), in every format.\n");
    }
    if (!options->keep) std::filesystem::remove_all(dir);
    return 0;
}
