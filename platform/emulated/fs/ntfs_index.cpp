/*
 * Lists a folder's entries by a depth-first walk from the index root down through the index
 * blocks. index_entries sets up a Walk, the state shared by the whole recursion, and starts
 * walk_node on the root. walk_node reads a node's entries and calls walk_block for each subnode,
 * which loads and checks the block and passes its node back to walk_node. The first failure ends
 * the walk, and no partial list is returned.
 */
#include "platform/emulated/fs/ntfs_index.h"

#include <bit>
#include <set>

#include "platform/byte_order.h"

namespace kd::emulated::fs {
namespace {

using bytes::field_le;

constexpr std::uint16_t entry_has_subnode = 0x01;
constexpr std::uint16_t entry_is_last = 0x02;
// The root is at depth 0 and blocks may lie at depths 1 to 31, which bounds the recursion and so
// the stack.
constexpr unsigned max_depth = 32;
const std::u16string i30 = u"$I30";

// index_entries initializes this by position, so the order of the fields matters. It refers to the
// caller's reader and stream and must not outlive them.
struct Walk {
    const NtfsReader& reader;
    const NtfsStream* allocation = nullptr;  // none: a small folder, all in the root
    std::uint32_t block_size = 0;
    std::uint64_t vcn_size = 0;  // the unit a subnode's VCN counts in
    std::set<std::uint64_t> visited;
    std::vector<IndexEntry> out;
};

Result<void> walk_node(Walk& w, std::span<const std::byte> header, unsigned depth);

Result<void> walk_block(Walk& w, std::uint64_t vcn, unsigned depth) {
    // The VCN is marked before its block is read, so a block that leads back to itself, or that
    // two entries share, is refused the second time.
    if (!w.allocation || depth >= max_depth || !w.visited.insert(vcn).second)
        return fail(unrecognized_volume());
    const std::uint64_t offset = vcn * w.vcn_size;
    // Dividing back detects a product that overflowed. Comparing by subtraction avoids a second
    // overflow: VCN 3 in units of 4096 is offset 12288, and an allocated size of 16384 leaves just
    // enough for a 4096-byte block.
    if (offset / w.vcn_size != vcn || offset >= w.allocation->allocated_size ||
        w.allocation->allocated_size - offset < w.block_size)
        return fail(unrecognized_volume());
    std::vector<std::byte> block(w.block_size);
    if (auto ok = w.reader.read_runs(w.allocation->runs, offset, block); !ok)
        return fail(ok.error());
    if (auto ok = apply_fixups(block, "INDX"); !ok) return fail(ok.error());
    // A block records its own VCN; another value means the runs led to a different block.
    if (field_le<std::uint64_t>(block, 0x10) != vcn) return fail(unrecognized_volume());
    return walk_node(w, std::span<const std::byte>(block).subspan(0x18), depth);
}

// A node: the index header (entries offset, used length, allocated length, flags) and the
// entries it delimits.
Result<void> walk_node(Walk& w, std::span<const std::byte> header, unsigned depth) {
    const std::uint32_t first = field_le<std::uint32_t>(header, 0);
    const std::uint32_t used = field_le<std::uint32_t>(header, 4);
    if (header.size() < 16 || used > header.size() || first < 16 || first > used)
        return fail(unrecognized_volume());
    const auto node = header.first(used);
    std::size_t at = first;
    while (true) {
        if (at + 16 > node.size()) return fail(unrecognized_volume());  // no end marker
        const auto entry = node.subspan(at);
        const std::uint16_t length = field_le<std::uint16_t>(entry, 8);
        const std::uint16_t key_length = field_le<std::uint16_t>(entry, 10);
        const std::uint16_t flags = field_le<std::uint16_t>(entry, 12);
        // The minimum of 16 also makes `at` advance on each pass, so the loop ends.
        if (length < 16 || length % 8 != 0 || length > entry.size()) return fail(unrecognized_volume());
        // A subnode's names sort before its entry's own key, so it is walked first. The end entry
        // has no key but may have a subnode with the node's greatest names, so this also precedes
        // the end test. The VCN takes the entry's last 8 bytes, hence the minimum of 24.
        if (flags & entry_has_subnode) {
            if (length < 24) return fail(unrecognized_volume());
            if (auto ok = walk_block(w, field_le<std::uint64_t>(entry, length - 8), depth + 1); !ok)
                return fail(ok.error());
        }
        if (flags & entry_is_last) return {};
        if (16u + key_length > length) return fail(unrecognized_volume());
        auto key = decode_file_name(entry.subspan(16, key_length));
        if (!key) return fail(key.error());
        w.out.push_back({field_le<std::uint64_t>(entry, 0), std::move(*key)});
        at += length;
    }
}

}  // namespace

Result<std::vector<IndexEntry>> index_entries(const NtfsReader& reader, const NtfsFile& folder) {
    auto root = folder.stream(attribute_index_root, i30);
    if (!root) {
        if (!folder.is_directory()) return fail(win32_error(win32::ERROR_INVALID_PARAMETER));
        return fail(unrecognized_volume());
    }
    // The root has 16 bytes of its own before the 16-byte node header, hence 32.
    if (!root->resident || root->value.size() < 32) return fail(unrecognized_volume());
    Walk w{reader, nullptr, 0, 0, {}, {}};
    w.block_size = field_le<std::uint32_t>(root->value, 8);
    const std::uint32_t cluster = reader.boot().cluster_size;
    // With 4096-byte blocks and clusters a VCN counts 4096 bytes. With 65536-byte clusters it
    // counts 512, so neighbouring blocks are 8 VCNs apart.
    w.vcn_size = w.block_size >= cluster ? cluster : 512;
    auto allocation = folder.stream(attribute_index_allocation, i30);
    // Having no allocation is fine until an entry has a subnode, which walk_block then refuses.
    if (allocation) {
        if (allocation->resident || w.block_size < 512 || w.block_size > 65536 ||
            !std::has_single_bit(w.block_size))
            return fail(unrecognized_volume());
        w.allocation = &*allocation;
    }
    if (auto ok = walk_node(w, std::span<const std::byte>(root->value).subspan(16), 0); !ok)
        return fail(ok.error());
    return std::move(w.out);
}

}  // namespace kd::emulated::fs
