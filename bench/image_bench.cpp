// Writes a test disk through each of the program's own image writers, the way a restore copies
// an image source (8 MiB chunks, only allocated chunks read, all-zero 64 KiB blocks skipped), and
// times qemu-img convert to the same format from the same raw file. Prints throughput in GiB of
// source per second and the ratio; it never fails on a time.
//
// kd_image_bench [--size BYTES] [--dir FOLDER] [--keep]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/diag/size_text.h"
#include "core/image/create_image.h"
#include "core/image/image_detection.h"
#include "core/image/raw_image.h"
#include "platform/sys.h"

namespace {

using namespace kd;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t chunk_bytes = 8 * 1024 * 1024;
constexpr std::uint64_t zero_skip_block = 64 * 1024;
constexpr std::uint64_t piece_bytes = 256 * 1024;  // the grain of the source's data mix

struct Options {
    std::uint64_t size = 2ull << 30;
    std::filesystem::path dir;
    bool keep = false;
};

// The source mix, per 256 KiB piece: 25% random, 25% compressible text, 10% written zeros,
// 40% holes.
enum class Piece { Random, Text, Zeros, Hole };

struct Mix {
    std::uint64_t state = 0x2545F4914F6CDD1Dull;
    std::uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    Piece piece() {
        const std::uint64_t r = next() % 100;
        return r < 25 ? Piece::Random : r < 50 ? Piece::Text : r < 60 ? Piece::Zeros : Piece::Hole;
    }
    void fill(Piece kind, std::span<std::byte> out) {
        if (kind == Piece::Random) {
            for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
                const std::uint64_t v = next();
                std::memcpy(out.data() + i, &v, 8);
            }
        } else if (kind == Piece::Text) {
            // Log-like lines: repetitive, with a little variation in every 4 KiB.
            constexpr std::string_view line = "2026-12-13 14:45:02 INFO service heartbeat ok\n";
            for (std::size_t i = 0; i < out.size(); ++i)
                out[i] = static_cast<std::byte>(line[i % line.size()]);
            for (std::size_t i = 0; i + 8 <= out.size(); i += 4096) {
                const std::uint64_t v = next();
                std::memcpy(out.data() + i, &v, 8);
            }
        } else {
            std::fill(out.begin(), out.end(), std::byte{0});
        }
    }
};

bool fail_with(const std::string& message) {
    fmt::print(stderr, "kd_image_bench: {}\n", message);
    return false;
}

int exit_with(const std::string& message) {
    fail_with(message);
    return 1;
}

// A sparse raw file with the mix; holes are never written.
bool make_source(const std::string& path, std::uint64_t size) {
    auto created = create_raw_image(path, size, 512);
    if (!created) return fail_with(created.error().message);
    Mix mix;
    std::vector<std::byte> chunk(chunk_bytes);
    for (std::uint64_t at = 0; at < size; at += chunk_bytes) {
        const std::uint64_t n = std::min(chunk_bytes, size - at);
        for (std::uint64_t p = 0; p < n; p += piece_bytes) {
            const std::uint64_t len = std::min(piece_bytes, n - p);
            const Piece kind = mix.piece();
            if (kind == Piece::Hole) continue;
            mix.fill(kind, std::span(chunk).subspan(p, len));
            if (auto r = created->sink->write_at(at + p, std::span(chunk).subspan(p, len)); !r)
                return fail_with(r.error().message());
        }
    }
    return created->sink->finish().has_value();
}

bool all_zero(std::span<const std::byte> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte{0}; });
}

// The restore loop: 8 MiB chunks, chunks outside the allocated ranges neither read nor written,
// runs of non-zero 64 KiB blocks written with one call each.
bool copy_whole(ImageSource& source, ImageSink& target) {
    auto ranges = source.allocated_ranges();
    if (!ranges) return fail_with(ranges.error().message());
    const auto overlaps = [&](std::uint64_t from, std::uint64_t to) {
        if (!ranges->has_value()) return true;
        const auto& list = **ranges;
        auto it = std::upper_bound(list.begin(), list.end(), from,
                                   [](std::uint64_t v, const ByteRange& r) { return v < r.end; });
        return it != list.end() && it->start < to;
    };
    std::vector<std::byte> buffer(chunk_bytes);
    for (std::uint64_t at = 0; at < source.size(); at += chunk_bytes) {
        const std::uint64_t n = std::min(chunk_bytes, source.size() - at);
        if (!overlaps(at, at + n)) continue;
        const auto chunk = std::span(buffer).first(n);
        if (auto r = source.read_at(at, chunk); !r) return fail_with(r.error().message());
        std::uint64_t run = n;  // start of the current run of non-zero blocks; n: none
        for (std::uint64_t b = 0; b < n; b += zero_skip_block) {
            if (!all_zero(chunk.subspan(b, std::min(zero_skip_block, n - b)))) {
                if (run == n) run = b;
                continue;
            }
            if (run == n) continue;
            if (auto r = target.write_at(at + run, chunk.subspan(run, b - run)); !r)
                return fail_with(r.error().message());
            run = n;
        }
        if (run != n) {
            if (auto r = target.write_at(at + run, chunk.subspan(run)); !r)
                return fail_with(r.error().message());
        }
    }
    return true;
}

struct Contender {
    ImageFormat format;
    std::string name;  // the target's file name
    std::string qemu;  // qemu-img convert's output options
};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void remove_outputs(const std::filesystem::path& dir, const std::string& prefix) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        if (e.path().filename().string().starts_with(prefix))
            std::filesystem::remove_all(e.path(), ec);
    }
}

std::optional<Options> parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--size" && i + 1 < argc) {
            o.size = std::stoull(argv[++i]) / 512 * 512;
        } else if (arg == "--dir" && i + 1 < argc) {
            o.dir = argv[++i];
        } else if (arg == "--keep") {
            o.keep = true;
        } else {
            fmt::print(stderr, "usage: kd_image_bench [--size BYTES] [--dir FOLDER] [--keep]\n");
            return std::nullopt;
        }
    }
    if (o.dir.empty()) o.dir = std::filesystem::temp_directory_path() / "kd-image-bench";
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    if (!options) return 2;
    auto host = sys::make_platform_host();
    if (!host) return exit_with(host.error().message());
    sys::install_host(std::move(*host));

    std::filesystem::remove_all(options->dir);
    std::filesystem::create_directories(options->dir);
    const std::string source = (options->dir / "source.raw").string();
    fmt::print("Writing the source: {} (25% random, 25% compressible, 10% zeros, 40% holes) ...\n",
               size_text(options->size));
    if (!make_source(source, options->size)) return 1;
    {
        // Read once so that both sides find it in the page cache.
        auto warm = open_image(source);
        if (!warm) return exit_with(warm.error().message);
        auto scratch = create_raw_image((options->dir / "warm.raw").string(), options->size, 512);
        if (!scratch) return exit_with(scratch.error().message);
        if (!copy_whole(**warm, *scratch->sink)) return 1;
        remove_outputs(options->dir, "warm");
    }

    const std::vector<Contender> contenders = {
        {ImageFormat::Raw, "out.img", "-O raw"},
        {ImageFormat::VhdFixed, "out.vhd", "-O vpc -o subformat=fixed,force_size=on"},
        {ImageFormat::VmdkFlat, "out.vmdk", "-O vmdk -o subformat=monolithicFlat"},
        {ImageFormat::Vmdk, "out.vmdk", "-O vmdk -o subformat=monolithicSparse"},
        {ImageFormat::Qcow2, "out.qcow2", "-O qcow2 -o compat=1.1"},
        {ImageFormat::Vdi, "out.vdi", "-O vdi"},
        {ImageFormat::Parallels, "out.hdd", "-O parallels"},
    };
    fmt::print("\n{:<16}{:>14}{:>18}{:>10}\n", "format", "ours GiB/s", "qemu-img GiB/s", "ratio");
    const double gib = static_cast<double>(options->size) / (1ull << 30);
    for (const auto& c : contenders) {
        const auto ours_path = (options->dir / c.name).string();
        auto start = Clock::now();
        {
            auto created = create_image(c.format, ours_path, options->size, 512);
            if (!created) return exit_with(created.error().message);
            auto src = open_image(source);
            if (!src) return exit_with(src.error().message);
            if (!copy_whole(**src, *created->sink)) return 1;
            if (auto r = created->sink->finish(); !r) return exit_with(r.error().message());
        }
        const double ours = seconds_since(start);
        if (!options->keep) remove_outputs(options->dir, "out");

        // qemu-img writes a Parallels disk as the .hds itself, not a bundle.
        const auto qemu_path =
            (options->dir /
             (c.format == ImageFormat::Parallels ? "out-qemu.hds" : "out-qemu-" + c.name))
                .string();
        const std::string command =
            fmt::format("qemu-img convert -f raw {} '{}' '{}'", c.qemu, source, qemu_path);
        start = Clock::now();
        const int status = std::system(command.c_str());
        const double qemu = seconds_since(start);
        if (!options->keep) remove_outputs(options->dir, "out");
        if (status != 0) {
            fmt::print("{:<16}{:>14.2f}{:>18}\n", display_name(c.format), gib / ours, "failed");
            continue;
        }
        fmt::print("{:<16}{:>14.2f}{:>18.2f}{:>10.2f}\n", display_name(c.format), gib / ours,
                   gib / qemu, qemu / ours);
    }
    fmt::print("\nratio: qemu-img's time divided by ours (above 1: ours is faster).\n");
    if (!options->keep) std::filesystem::remove_all(options->dir);
    return 0;
}
