// Compressed images as the copy writes them: units compressed on several threads come back in
// order, and the writers keep every write, whatever order the writes come in.
#include "core/image/compressed_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/image/create_image.h"
#include "core/image/image_detection.h"
#include "tests/support/image_fixture.h"

namespace kd {
namespace {

constexpr std::size_t unit = 65536;

enum class Fill { Zeros, Random, Text };

void fill(std::span<std::byte> out, Fill kind, std::uint64_t seed) {
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::size_t i = 0; i < out.size(); ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        constexpr std::string_view text = "heartbeat ok; nothing to report. ";
        out[i] = kind == Fill::Zeros    ? std::byte{0}
                 : kind == Fill::Random ? static_cast<std::byte>(state)
                                        : static_cast<std::byte>(text[(i + seed) % text.size()]);
    }
}

TEST(CompressionPool, UnitsComeBackInOrderWithWhatBecameOfThem) {
    struct Case {
        DeflateFraming framing;
        bool keep_only_smaller;
    };
    for (const Case c : {Case{DeflateFraming::Raw, true}, Case{DeflateFraming::Zlib, false}}) {
        SCOPED_TRACE(c.keep_only_smaller ? "raw, only smaller" : "zlib, every unit");
        CompressionPool pool(c.framing, unit, c.keep_only_smaller, 3);
        std::uint64_t next_submitted = 0, next_expected = 0;
        const auto kind_of = [](std::uint64_t u) { return static_cast<Fill>(u % 3); };
        const auto check = [&](const CompressionJob& job) {
            ASSERT_EQ(job.unit, next_expected++);
            std::vector<std::byte> original(unit);
            fill(original, kind_of(job.unit), job.unit);
            const Fill kind = kind_of(job.unit);
            if (kind == Fill::Zeros) {
                EXPECT_EQ(job.outcome, CompressionJob::Outcome::Zeros);
                return;
            }
            if (kind == Fill::Random && c.keep_only_smaller) {
                EXPECT_EQ(job.outcome, CompressionJob::Outcome::AsIs);
                return;
            }
            ASSERT_EQ(job.outcome, CompressionJob::Outcome::Compressed);
            if (kind == Fill::Text) {
                EXPECT_LT(job.output_bytes, unit / 10);
            }
            std::vector<std::byte> inflated(unit);
            EXPECT_TRUE(inflate_exactly(std::span(job.output).first(job.output_bytes), inflated,
                                        c.framing));
            EXPECT_EQ(inflated, original);
        };
        while (next_submitted < 200) {
            while (pool.queued() >= pool.capacity()) {
                auto job = pool.next_done(true);
                check(*job);
                pool.recycle(std::move(job));
            }
            auto job = pool.job();
            job->unit = next_submitted;
            fill(job->input, kind_of(next_submitted), next_submitted);
            ++next_submitted;
            pool.submit(std::move(job));
        }
        while (auto job = pool.next_done(true)) {
            check(*job);
            pool.recycle(std::move(job));
        }
        EXPECT_EQ(next_expected, 200u);
    }
}

class CompressedWriterTest : public test::ImageFileTest {};

// Writes in the order a copy with later passes makes them: forward in pieces, back to units
// already stored (changed, and emptied), reads of units pending, queued and stored in between;
// the finished image reads as every write left the disk.
TEST_F(CompressedWriterTest, EveryWriteIsKeptWhateverItsOrder) {
    constexpr std::uint64_t size = 40 * unit + 512;  // a partial last unit
    struct Write {
        std::uint64_t offset;
        std::size_t length;
        Fill kind;
    };
    const std::vector<Write> writes = {
        {4096, 8192, Fill::Text},               // a unit begun part way
        {20480, 4096, Fill::Random},            // the same unit, further on
        {unit - 512, 3 * unit, Fill::Random},   // across units
        {6 * unit, 20 * unit, Fill::Text},      // far enough on to store the first units
        {30 * unit, 10 * unit + 512, Fill::Text},  // up to the end
        {unit + 100, 300, Fill::Text},          // back into a stored unit
        {2 * unit, unit, Fill::Zeros},          // a stored unit emptied
        {10 * unit + 7, 5, Fill::Random},       // a few bytes into a stored text unit
        {39 * unit + 4096, 512, Fill::Random},  // the last unit again
    };
    struct Kind {
        ImageFormat format;
        const char* name;
    };
    for (const Kind k : {Kind{ImageFormat::Qcow2, "w.qcow2"}, Kind{ImageFormat::Vmdk, "w.vmdk"}}) {
        SCOPED_TRACE(k.name);
        auto created = create_image(k.format, file(k.name), size, 512, false, true);
        ASSERT_TRUE(created) << created.error().message;
        ImageSink& sink = *created->sink;
        std::vector<std::byte> model(size);
        std::vector<std::byte> back(size);
        std::uint64_t seed = 1;
        for (const Write& w : writes) {
            std::vector<std::byte> bytes(w.length);
            fill(bytes, w.kind, seed++);
            ASSERT_TRUE(sink.write_at(w.offset, bytes));
            std::memcpy(model.data() + w.offset, bytes.data(), bytes.size());
            ASSERT_TRUE(sink.read_at(0, back));
            ASSERT_EQ(back, model) << "after the write at " << w.offset;
        }
        ASSERT_TRUE(sink.finish());
        ASSERT_TRUE(sink.read_at(0, back));
        EXPECT_EQ(back, model);
        created->sink.reset();

        auto opened = open_image(file(k.name));
        ASSERT_TRUE(opened) << opened.error().message;
        EXPECT_TRUE((*opened)->compressed());
        ASSERT_EQ((*opened)->size(), size);
        ASSERT_TRUE((*opened)->read_at(0, back));
        EXPECT_EQ(back, model);
    }
}

}  // namespace
}  // namespace kd
