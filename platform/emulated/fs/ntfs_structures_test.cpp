// The NTFS reader's decoding of hand-made structures: attribute records with sparse runs,
// attribute lists, runlists that never end or run on too long, and the answers of the two
// file-system controls built on them (the volume bitmap and a file's retrieval pointers) when
// the caller's buffer holds only part of them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/byte_order.h"
#include "platform/emulated/fs/cluster_bitmap.h"
#include "platform/emulated/fs/ntfs_attribute.h"
#include "platform/emulated/fs/ntfs_reader.h"
#include "platform/emulated/retrieval_pointers_answer.h"
#include "platform/emulated/volume_bitmap_answer.h"

namespace kd::emulated {
namespace {

std::vector<std::byte> bytes_of(std::initializer_list<int> values) {
    std::vector<std::byte> out;
    for (int v : values)
        out.push_back(static_cast<std::byte>(v));
    return out;
}

// A non-resident $DATA attribute record named "s" holding `pairs`.
std::vector<std::byte> non_resident(std::uint64_t first_vcn, std::uint64_t last_vcn,
                                    const std::vector<std::byte>& pairs) {
    std::vector<std::byte> a(72 + (pairs.size() + 7) / 8 * 8);
    bytes::store_le<std::uint32_t>(a.data(), fs::attribute_data);
    bytes::store_le<std::uint32_t>(a.data() + 4, static_cast<std::uint32_t>(a.size()));
    a[8] = std::byte{1};  // non-resident
    a[9] = std::byte{1};  // name: one unit at 64
    bytes::store_le<std::uint16_t>(a.data() + 10, 64);
    bytes::store_le<std::uint16_t>(a.data() + 12, fs::attribute_sparse);
    bytes::store_le<std::uint64_t>(a.data() + 16, first_vcn);
    bytes::store_le<std::uint64_t>(a.data() + 24, last_vcn);
    bytes::store_le<std::uint16_t>(a.data() + 32, 72);
    bytes::store_le<std::uint64_t>(a.data() + 48, 12345);
    bytes::store_le<std::uint16_t>(a.data() + 64, u's');
    std::memcpy(a.data() + 72, pairs.data(), pairs.size());
    return a;
}

TEST(NtfsStructures, AnAttributeRecordGivesItsNameSizesAndRunsWithHoles) {
    // 16 clusters at 0x40, a hole of 8, 4 clusters 0x10 further on.
    const auto pairs = bytes_of({0x11, 0x10, 0x40, 0x01, 0x08, 0x11, 0x04, 0x10, 0x00});
    auto a = fs::decode_attribute(non_resident(0, 27, pairs));
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->name, u"s");
    EXPECT_EQ(a->flags, fs::attribute_sparse);
    EXPECT_EQ(a->data_size, 12345u);
    ASSERT_EQ(a->runs.size(), 3u);
    EXPECT_EQ(a->runs[0].lcn, 0x40u);
    EXPECT_FALSE(a->runs[1].lcn);
    EXPECT_EQ(a->runs[1].vcn, 16u);
    EXPECT_EQ(a->runs[2].lcn, 0x50u);  // relative to the last run with clusters
    EXPECT_EQ(a->runs[2].vcn, 24u);

    struct Bad {
        const char* label;
        std::vector<std::byte> record;
    };
    const Bad bad[] = {
        {"runs cover fewer clusters than the extent says", non_resident(0, 40, pairs)},
        {"an extent of a later VCN range whose runs start elsewhere", non_resident(5, 27, pairs)},
        {"mapping pairs cut off by the record's end",
         non_resident(0, 15, bytes_of({0x11, 0x10, 0x40, 0x01, 0x01, 0x11, 0x10, 0x40}))},
        {"a run of zero clusters", non_resident(0, 15, bytes_of({0x11, 0x00, 0x40, 0x00}))},
        {"a run that lands before cluster 0", non_resident(0, 15, bytes_of({0x11, 0x10, 0xF0, 0x00}))},
    };
    for (const Bad& b : bad)
        EXPECT_FALSE(fs::decode_attribute(b.record)) << b.label;
    std::vector<std::byte> cut = non_resident(0, 27, pairs);
    cut.resize(40);
    EXPECT_FALSE(fs::decode_attribute(cut)) << "a record cut short";
}

TEST(NtfsStructures, RunlistsAreBoundedInLengthAndCount) {
    // A hostile runlist of many one-cluster runs stops at the count the caller allows.
    std::vector<std::byte> pairs;
    for (int i = 0; i < 100; ++i) {
        const auto run = bytes_of({0x11, 0x01, 0x01});
        pairs.insert(pairs.end(), run.begin(), run.end());
    }
    pairs.push_back(std::byte{0});
    EXPECT_TRUE(fs::decode_runlist(pairs, 0, 100));
    EXPECT_FALSE(fs::decode_runlist(pairs, 0, 99));
    // Offsets that would overflow a signed 64-bit cluster number fail instead.
    const auto huge = bytes_of({0x81, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F,
                                0x81, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00});
    EXPECT_FALSE(fs::decode_runlist(huge));
}

TEST(NtfsStructures, AnAttributeListNamesTheRecordOfEachExtent) {
    std::vector<std::byte> list(32 + 40);
    // $DATA "ab" from VCN 0 in record 0x1234 (sequence 7), then $DATA from VCN 100 in record 9.
    bytes::store_le<std::uint32_t>(list.data(), fs::attribute_data);
    bytes::store_le<std::uint16_t>(list.data() + 4, 32);
    list[6] = std::byte{2};
    list[7] = std::byte{26};
    bytes::store_le<std::uint64_t>(list.data() + 16, 0x0007000000001234ull);
    bytes::store_le<std::uint16_t>(list.data() + 26, u'a');
    bytes::store_le<std::uint16_t>(list.data() + 28, u'b');
    bytes::store_le<std::uint32_t>(list.data() + 32, fs::attribute_data);
    bytes::store_le<std::uint16_t>(list.data() + 36, 40);
    bytes::store_le<std::uint64_t>(list.data() + 40, 100);
    bytes::store_le<std::uint64_t>(list.data() + 48, 9);
    auto entries = fs::decode_attribute_list(list);
    ASSERT_TRUE(entries) << entries.error().message();
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0].record, 0x1234u);
    EXPECT_EQ((*entries)[0].name, u"ab");
    EXPECT_EQ((*entries)[1].first_vcn, 100u);
    EXPECT_EQ((*entries)[1].record, 9u);
    // An entry longer than what is left, or shorter than its fixed part, is corrupt.
    bytes::store_le<std::uint16_t>(list.data() + 36, 48);
    EXPECT_FALSE(fs::decode_attribute_list(list));
    bytes::store_le<std::uint16_t>(list.data() + 36, 8);
    EXPECT_FALSE(fs::decode_attribute_list(list));
}

TEST(NtfsStructures, IndexBlocksNeedTheirSignatureAndEveryStrideChecked) {
    std::vector<std::byte> block(4096);
    std::memcpy(block.data(), "INDX", 4);
    block[4] = std::byte{0x28};
    block[6] = std::byte{9};  // eight strides and the check value
    for (std::size_t stride = 1; stride <= 8; ++stride)
        block[stride * 512 - 2] = std::byte{0x5A};
    block[0x28] = std::byte{0x5A};
    EXPECT_FALSE(fs::apply_fixups(block)) << "an index block is not a file record";
    auto copy = block;
    EXPECT_TRUE(fs::apply_fixups(copy, "INDX"));
    block[7 * 512 - 2] = std::byte{0x5B};  // the seventh stride was torn
    EXPECT_FALSE(fs::apply_fixups(block, "INDX"));
}

std::vector<std::byte> starting_at(std::int64_t value) {
    std::vector<std::byte> in(8);
    bytes::store_le<std::int64_t>(in.data(), value);
    return in;
}

TEST(NtfsStructures, TheVolumeBitmapIsAnsweredInPiecesThatFitTheBuffer) {
    // 100 clusters; cluster c is in use when c % 3 == 0.
    fs::ClusterBitmap bitmap;
    bitmap.clusters = 100;
    bitmap.read = [](std::uint64_t first, std::span<std::byte> out) -> Result<void> {
        for (std::size_t i = 0; i < out.size(); ++i) {
            unsigned v = 0;
            for (unsigned b = 0; b < 8; ++b) {
                const std::uint64_t c = (first + i) * 8 + b;
                if (c < 100 && c % 3 == 0) v |= 1u << b;
            }
            out[i] = static_cast<std::byte>(v);
        }
        return {};
    };
    // From cluster 13 (rounded down to 8) in a buffer with room for 5 bitmap bytes.
    auto part = volume_bitmap_answer(bitmap, starting_at(13), 16 + 5);
    ASSERT_TRUE(part);
    EXPECT_TRUE(part->more_data);
    ASSERT_EQ(part->output.size(), 21u);
    EXPECT_EQ(bytes::load_le<std::uint64_t>(part->output.data()), 8u);
    EXPECT_EQ(bytes::load_le<std::uint64_t>(part->output.data() + 8), 92u);
    EXPECT_EQ(part->output[16], std::byte{0b10010010});  // clusters 9, 12, 15 of 8..15
    // The rest, from where that ended, in a buffer large enough.
    auto rest = volume_bitmap_answer(bitmap, starting_at(48), 1024);
    ASSERT_TRUE(rest);
    EXPECT_FALSE(rest->more_data);
    EXPECT_EQ(rest->output.size(), 16u + 7u);  // clusters 48..99 in 7 bytes
    EXPECT_EQ(bytes::load_le<std::uint64_t>(rest->output.data() + 8), 52u);
    EXPECT_EQ(rest->output.back(), std::byte{0b00001001});  // 96 and 99; 100..103 are no clusters

    struct Refusal {
        const char* label;
        std::vector<std::byte> input;
        std::uint32_t capacity, error;
    };
    const Refusal refusals[] = {
        {"no room for the header", starting_at(0), 15, win32::ERROR_INSUFFICIENT_BUFFER},
        {"a start at the end of the volume", starting_at(100), 64, win32::ERROR_INVALID_PARAMETER},
        {"a negative start", starting_at(-8), 64, win32::ERROR_INVALID_PARAMETER},
        {"an input shorter than a cluster number", std::vector<std::byte>(4), 64,
         win32::ERROR_INVALID_PARAMETER},
    };
    for (const Refusal& r : refusals) {
        auto answer = volume_bitmap_answer(bitmap, r.input, r.capacity);
        ASSERT_FALSE(answer) << r.label;
        EXPECT_EQ(answer.error().win32_code(), r.error) << r.label;
    }
    // The header alone fits: an answer without bitmap bytes, and more to come.
    auto header = volume_bitmap_answer(bitmap, starting_at(0), 16);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->output.size(), 16u);
    EXPECT_TRUE(header->more_data);
}

TEST(NtfsStructures, RetrievalPointersArePagedAndHolesHaveNoCluster) {
    fs::NtfsStream stream;
    stream.runs = {{0, 100, 10}, {10, std::nullopt, 10}, {20, 500, 5}};
    stream.size = 25 * 4096;
    const auto extent = [](const sys::IoControlReply& r, std::size_t i) {
        return std::pair{bytes::load_le<std::int64_t>(r.output.data() + 16 + 16 * i),
                         bytes::load_le<std::int64_t>(r.output.data() + 24 + 16 * i)};
    };
    // Room for one extent at a time: each answer names where the next call starts.
    std::int64_t vcn = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> seen;
    for (int call = 0; call < 4; ++call) {
        auto r = retrieval_pointers_answer(stream, starting_at(vcn), 32);
        if (!r) {
            EXPECT_EQ(r.error().win32_code(), win32::ERROR_HANDLE_EOF);
            break;
        }
        ASSERT_EQ(bytes::load_le<std::uint32_t>(r->output.data()), 1u);
        EXPECT_EQ(bytes::load_le<std::int64_t>(r->output.data() + 8), vcn);
        EXPECT_EQ(r->more_data, call < 2);
        seen.push_back(extent(*r, 0));
        vcn = seen.back().first;
    }
    EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                        {10, 100}, {20, -1}, {25, 500}}));
    // A start inside an extent answers from that extent's first cluster.
    auto inside = retrieval_pointers_answer(stream, starting_at(15), 1024);
    ASSERT_TRUE(inside);
    EXPECT_EQ(bytes::load_le<std::int64_t>(inside->output.data() + 8), 10);
    EXPECT_EQ(bytes::load_le<std::uint32_t>(inside->output.data()), 2u);
    EXPECT_FALSE(inside->more_data);

    fs::NtfsStream resident;
    resident.resident = true;
    resident.value.resize(600);
    struct Refusal {
        const char* label;
        const fs::NtfsStream* stream;
        std::int64_t vcn;
        std::uint32_t capacity, error;
    };
    const Refusal refusals[] = {
        {"data inside the file record", &resident, 0, 8224, win32::ERROR_HANDLE_EOF},
        {"a start past the last cluster", &stream, 25, 8224, win32::ERROR_HANDLE_EOF},
        {"no room for one extent", &stream, 0, 31, win32::ERROR_INSUFFICIENT_BUFFER},
        {"a negative start", &stream, -1, 8224, win32::ERROR_INVALID_PARAMETER},
    };
    for (const Refusal& r : refusals) {
        auto answer = retrieval_pointers_answer(*r.stream, starting_at(r.vcn), r.capacity);
        ASSERT_FALSE(answer) << r.label;
        EXPECT_EQ(answer.error().win32_code(), r.error) << r.label;
    }
}

}  // namespace
}  // namespace kd::emulated
