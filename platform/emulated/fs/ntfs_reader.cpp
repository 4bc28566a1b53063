#include "platform/emulated/fs/ntfs_reader.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/byte_order.h"
#include "platform/emulated/fs/ntfs_file.h"

namespace kd::emulated::fs {
namespace {

using bytes::field_le;

constexpr std::uint32_t end_of_attributes = 0xFFFFFFFFu;
// Bitmap bytes read at a time.
constexpr std::size_t bitmap_chunk = 1 << 20;

bool power_of_two_between(std::uint64_t v, std::uint64_t low, std::uint64_t high) {
    return v >= low && v <= high && std::has_single_bit(v);
}

// A size byte of the boot sector: clusters when positive, else 2^-value bytes.
std::uint64_t size_from_byte(std::uint8_t value, std::uint64_t cluster_size) {
    const auto signed_value = static_cast<std::int8_t>(value);
    if (signed_value > 0) return std::uint64_t(signed_value) * cluster_size;
    if (signed_value < -31) return 0;
    return std::uint64_t{1} << -signed_value;
}

}  // namespace

Result<NtfsBootSector> decode_ntfs_boot_sector(std::span<const std::byte> s) {
    if (s.size() < 512 || std::memcmp(s.data() + 3, "NTFS    ", 8) != 0)
        return fail(unrecognized_volume());
    NtfsBootSector b;
    b.bytes_per_sector = field_le<std::uint16_t>(s, 0x0B);
    const auto per_cluster = field_le<std::uint8_t>(s, 0x0D);
    // Above 0x80 the byte is a negative power of two (clusters of 64 KiB sectors and more).
    const std::uint64_t sectors_per_cluster =
        per_cluster <= 0x80 ? per_cluster : std::uint64_t{1} << (256 - per_cluster);
    b.total_sectors = field_le<std::uint64_t>(s, 0x28);
    b.mft_lcn = field_le<std::uint64_t>(s, 0x30);
    if (!power_of_two_between(b.bytes_per_sector, 256, 4096) ||
        !power_of_two_between(sectors_per_cluster, 1, 1u << 20))
        return fail(unrecognized_volume());
    const std::uint64_t cluster = sectors_per_cluster * b.bytes_per_sector;
    const std::uint64_t record = size_from_byte(field_le<std::uint8_t>(s, 0x40), cluster);
    if (cluster > (2u << 20) || !power_of_two_between(record, 512, 64 * 1024) ||
        b.total_sectors < sectors_per_cluster)
        return fail(unrecognized_volume());
    b.cluster_size = static_cast<std::uint32_t>(cluster);
    b.mft_record_size = static_cast<std::uint32_t>(record);
    if (b.mft_lcn >= b.total_clusters()) return fail(unrecognized_volume());
    return b;
}

Result<void> apply_fixups(std::span<std::byte> record, std::string_view signature) {
    constexpr std::size_t stride = 512;
    if (record.size() < 48 || signature.size() != 4 ||
        std::memcmp(record.data(), signature.data(), 4) != 0 ||
        record.size() % stride != 0)
        return fail(unrecognized_volume());
    const auto at = field_le<std::uint16_t>(record, 4);
    const auto count = field_le<std::uint16_t>(record, 6);
    // One saved pair per stride, after the check value.
    if (count != record.size() / stride + 1 || at % 2 != 0 ||
        std::size_t{at} + 2u * count > record.size())
        return fail(unrecognized_volume());
    const std::byte* check = record.data() + at;
    for (std::size_t i = 1; i < count; ++i) {
        std::byte* end = record.data() + i * stride - 2;
        if (end[0] != check[0] || end[1] != check[1]) return fail(unrecognized_volume());
        end[0] = check[2 * i];
        end[1] = check[2 * i + 1];
    }
    return {};
}

Result<std::vector<NtfsAttribute>> attributes_of(std::span<const std::byte> record) {
    std::vector<NtfsAttribute> out;
    std::size_t at = field_le<std::uint16_t>(record, 0x14);
    // Every attribute takes at least 24 bytes, so the walk ends within the record.
    while (true) {
        if (at + 8 > record.size()) return fail(unrecognized_volume());
        const auto type = field_le<std::uint32_t>(record, at);
        if (type == end_of_attributes) return out;
        const auto length = field_le<std::uint32_t>(record, at + 4);
        if (length < 24 || length % 8 != 0 || length > record.size() - at)
            return fail(unrecognized_volume());
        const auto attribute = record.subspan(at, length);
        out.push_back({type, field_le<std::uint8_t>(attribute, 8) != 0,
                       field_le<std::uint8_t>(attribute, 9) != 0, attribute});
        at += length;
    }
}

Result<std::vector<DataRun>> decode_runlist(std::span<const std::byte> pairs,
                                            std::uint64_t first_vcn, std::size_t max_runs) {
    std::vector<DataRun> runs;
    std::uint64_t vcn = first_vcn;
    std::int64_t lcn = 0;
    std::size_t at = 0;
    while (at < pairs.size()) {
        if (runs.size() == max_runs) return fail(unrecognized_volume());
        const auto header = std::to_integer<unsigned>(pairs[at]);
        if (header == 0) return runs;
        const unsigned length_bytes = header & 0x0F;
        const unsigned offset_bytes = header >> 4;
        if (length_bytes == 0 || length_bytes > 8 || offset_bytes > 8 ||
            at + 1 + length_bytes + offset_bytes > pairs.size())
            return fail(unrecognized_volume());
        std::uint64_t length = 0;
        for (unsigned i = 0; i < length_bytes; ++i)
            length |= std::uint64_t{std::to_integer<std::uint8_t>(pairs[at + 1 + i])} << (8 * i);
        DataRun run{vcn, std::nullopt, length};
        if (offset_bytes > 0) {
            std::uint64_t delta = 0;
            for (unsigned i = 0; i < offset_bytes; ++i)
                delta |=
                    std::uint64_t{std::to_integer<std::uint8_t>(pairs[at + 1 + length_bytes + i])}
                    << (8 * i);
            if (offset_bytes < 8 && (delta >> (8 * offset_bytes - 1)) & 1)
                delta |= ~std::uint64_t{0} << (8 * offset_bytes);  // sign-extend
            // Wrapping arithmetic: a hostile delta must not overflow a signed value.
            lcn = static_cast<std::int64_t>(static_cast<std::uint64_t>(lcn) + delta);
            if (lcn < 0) return fail(unrecognized_volume());
            run.lcn = static_cast<std::uint64_t>(lcn);
        }
        // Beyond 2^40 clusters no real volume reaches; the bound keeps byte offsets in range.
        if (length == 0 || length > (std::uint64_t{1} << 40) || vcn > (std::uint64_t{1} << 40))
            return fail(unrecognized_volume());
        runs.push_back(run);
        vcn += length;
        at += 1 + length_bytes + offset_bytes;
    }
    return fail(unrecognized_volume());  // no terminator
}

Result<NtfsReader> NtfsReader::open(ReadVolume read) {
    std::vector<std::byte> sector(512);
    if (auto ok = read(0, sector); !ok) return fail(ok.error());
    auto boot = decode_ntfs_boot_sector(sector);
    if (!boot) return fail(boot.error());
    NtfsReader reader(std::move(read), *boot);
    if (auto ok = reader.find_mft(); !ok) return fail(ok.error());
    return reader;
}

Result<void> NtfsReader::find_mft() {
    // Record 0 lies where the boot sector says; the runs of its first extent reach the records
    // its attribute list names (if it has one), which give the rest.
    std::vector<std::byte> record(boot_.mft_record_size);
    if (auto ok = read_(boot_.mft_lcn * boot_.cluster_size, record); !ok) return fail(ok.error());
    if (auto ok = apply_fixups(record); !ok) return fail(ok.error());
    auto raw = attributes_of(record);
    if (!raw) return fail(raw.error());
    for (const NtfsAttribute& a : *raw) {
        if (a.type != attribute_data || a.named || !a.non_resident) continue;
        auto decoded = decode_attribute(a.bytes);
        if (!decoded) return fail(decoded.error());
        if (decoded->first_vcn != 0 || decoded->runs.empty() || !decoded->runs.front().lcn)
            return fail(unrecognized_volume());
        mft_runs_ = decoded->runs;
        mft_size_ = decoded->data_size;
    }
    if (mft_runs_.empty()) return fail(unrecognized_volume());
    auto mft = NtfsFile::load(*this, 0);
    if (!mft) return fail(mft.error());
    auto data = mft->stream(attribute_data, u"");
    if (!data || data->resident) return fail(unrecognized_volume());
    mft_runs_ = std::move(data->runs);
    mft_size_ = data->size;

    auto bitmap = NtfsFile::load(*this, bitmap_record);
    if (!bitmap) return fail(bitmap.error());
    auto bits = bitmap->stream(attribute_data, u"");
    if (!bits || bits->resident) return fail(unrecognized_volume());
    bitmap_runs_ = std::move(bits->runs);
    bitmap_size_ = bits->size;
    if (bitmap_size_ * 8 < boot_.total_clusters()) return fail(unrecognized_volume());
    return {};
}

Result<std::vector<std::byte>> NtfsReader::mft_record(std::uint64_t number) const {
    if (number >= mft_records()) return fail(unrecognized_volume());
    std::vector<std::byte> record(boot_.mft_record_size);
    if (auto ok = read_runs(mft_runs_, number * boot_.mft_record_size, record); !ok)
        return fail(ok.error());
    if (auto ok = apply_fixups(record); !ok) return fail(ok.error());
    return record;
}

Result<void> NtfsReader::read_runs(const std::vector<DataRun>& runs, std::uint64_t offset,
                                   std::span<std::byte> buffer) const {
    const std::uint64_t cluster = boot_.cluster_size;
    std::size_t done = 0;
    // Runs are in VCN order: find the first one that reaches `offset`, then walk on.
    auto run = std::ranges::lower_bound(runs, offset / cluster, {},
                                        [](const DataRun& r) { return r.vcn + r.length - 1; });
    while (done < buffer.size()) {
        const std::uint64_t at = offset + done;
        if (run == runs.end() || at / cluster < run->vcn) {
            // Past the runs, or a gap between them: nothing stored there.
            const std::uint64_t stop = run == runs.end() ? ~std::uint64_t{0} : run->vcn * cluster;
            const std::size_t piece =
                static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size() - done, stop - at));
            std::fill_n(buffer.begin() + static_cast<std::ptrdiff_t>(done), piece, std::byte{0});
            done += piece;
            continue;
        }
        const std::uint64_t run_end = (run->vcn + run->length) * cluster;
        const std::size_t piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size() - done, run_end - at));
        const auto part = buffer.subspan(done, piece);
        if (run->lcn) {
            const std::uint64_t lcn = *run->lcn + (at / cluster - run->vcn);
            if (lcn >= boot_.total_clusters()) return fail(unrecognized_volume());
            if (auto ok = read_(lcn * cluster + at % cluster, part); !ok) return fail(ok.error());
        } else {
            std::ranges::fill(part, std::byte{0});
        }
        done += piece;
        ++run;
    }
    return {};
}

Result<std::pair<std::vector<DataRun>, std::uint64_t>> NtfsReader::data_runs(
    std::uint64_t number) const {
    auto file = NtfsFile::load(*this, number);
    if (!file) return fail(file.error());
    auto data = file->stream(attribute_data, u"");
    if (!data || data->resident) return fail(unrecognized_volume());
    return std::pair{std::move(data->runs), data->size};
}

Result<void> NtfsReader::read_bitmap(std::uint64_t first, std::span<std::byte> buffer) const {
    if (first > bitmap_size_ || bitmap_size_ - first < buffer.size())
        return fail(unrecognized_volume());
    return read_runs(bitmap_runs_, first, buffer);
}

Result<ClusterCounts> NtfsReader::cluster_counts() const {
    const std::uint64_t clusters = boot_.total_clusters();
    // Bits past the last cluster pad the bitmap and may be set: only the volume's count.
    std::uint64_t used = 0;
    std::vector<std::byte> chunk;
    for (std::uint64_t bit = 0; bit < clusters;) {
        const std::uint64_t first_byte = bit / 8;
        const std::uint64_t wanted =
            std::min<std::uint64_t>(bitmap_chunk, (clusters - bit + 7) / 8);
        chunk.assign(static_cast<std::size_t>(wanted), std::byte{0});
        if (auto ok = read_bitmap(first_byte, chunk); !ok) return fail(ok.error());
        for (std::byte b : chunk) {
            const std::uint64_t bits = std::min<std::uint64_t>(8, clusters - bit);
            const unsigned mask = bits == 8 ? 0xFFu : (1u << bits) - 1;
            used += std::popcount(std::to_integer<unsigned>(b) & mask);
            bit += bits;
        }
    }
    return ClusterCounts{boot_.cluster_size, clusters, clusters - used};
}

Error unrecognized_volume() {
    return win32_error(win32::ERROR_UNRECOGNIZED_VOLUME);
}

}  // namespace kd::emulated::fs
