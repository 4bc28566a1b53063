// The writers of compressed images against a plain copy of the disk: the input is a sequence of
// writes and reads in any order (as later copy passes make them), applied to a new compressed
// qcow2 or streamOptimized VMDK and to the copy. Every read, the finished image read back by its
// reader, must equal the copy; a difference aborts (the finding).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/image/create_image.h"
#include "core/image/image_detection.h"
#include "fuzz/fuzz_targets.h"
#include "fuzz/scratch_files.h"

namespace kd::fuzz {
namespace {

constexpr std::uint64_t unit = 65536;
constexpr std::uint64_t disk_size = 12 * unit + 512;  // a partial last unit

[[noreturn]] void differs(const char* what) {
    std::fprintf(stderr, "compressed writer: %s differs from what was written\n", what);
    std::abort();
}

// Input bytes in order, then zeros.
class Reader {
  public:
    explicit Reader(Input input) : input_(input) {}
    bool done() const { return at_ >= input_.size(); }
    std::uint64_t take(int bytes) {
        std::uint64_t v = 0;
        for (int i = 0; i < bytes; ++i)
            v = v << 8 | (at_ < input_.size() ? input_[at_++] : 0);
        return v;
    }

  private:
    Input input_;
    std::size_t at_ = 0;
};

// Zeros, a repeated byte (compresses) or noise (does not), from one byte of input.
void fill(std::span<std::byte> out, std::uint8_t pattern) {
    std::uint64_t state = pattern * 0x9E3779B97F4A7C15ull + 1;
    for (std::byte& b : out) {
        if (pattern >= 128) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            b = static_cast<std::byte>(state);
        } else {
            b = static_cast<std::byte>(pattern);
        }
    }
}

}  // namespace

// First byte: the format (even: qcow2, odd: VMDK). Then records of 7 bytes: the operation
// (low bit: read, else write), 3 bytes of offset, 2 of length, 1 of pattern.
void fuzz_compressed_writers(Input input) {
    Reader in(input);
    const bool vmdk = in.take(1) & 1;
    const std::string path = fresh_scratch_path(vmdk ? "w.vmdk" : "w.qcow2");
    auto created = create_image(vmdk ? ImageFormat::Vmdk : ImageFormat::Qcow2, path, disk_size,
                                512, false, true);
    if (!created) differs("creation");
    ImageSink& sink = *created->sink;
    std::vector<std::byte> disk(disk_size), bytes, back;
    for (int ops = 0; !in.done() && ops < 64; ++ops) {
        const bool read = in.take(1) & 1;
        const std::uint64_t offset = in.take(3) % disk_size;
        const std::uint64_t length = std::min<std::uint64_t>(in.take(2) * 4 + 1, disk_size - offset);
        const auto pattern = static_cast<std::uint8_t>(in.take(1));
        if (read) {
            back.resize(length);
            if (!sink.read_at(offset, back)) differs("a read");
            if (std::memcmp(back.data(), disk.data() + offset, length) != 0) differs("a read");
        } else {
            bytes.resize(length);
            fill(bytes, pattern);
            if (!sink.write_at(offset, bytes)) differs("a write");
            std::memcpy(disk.data() + offset, bytes.data(), length);
        }
    }
    if (!sink.finish()) differs("the finish");
    created->sink.reset();
    auto opened = open_image(path);
    if (!opened || (*opened)->size() != disk_size) differs("the finished image");
    back.resize(disk_size);
    if (!(*opened)->read_at(0, back) || back != disk) differs("the finished image");
}

}  // namespace kd::fuzz
