#include "core/resume/end_facts.h"

#include <fmt/format.h>

#include <cstring>

#include "core/copy/fingerprint.h"
#include "core/text/shown_text.h"
#include "platform/sys.h"

namespace kd {
namespace {

std::string shown_serial(const std::optional<std::string>& serial) {
    return serial ? fmt::format("\"{}\"", shown_text(*serial)) : std::string("not reported");
}

}  // namespace

std::uint64_t table_fingerprint(const PartitionTable& table) {
    std::string canon = fmt::format("{}:{}:", static_cast<int>(table.style), table.signature);
    const auto guid_text = [](const sys::Guid& g) {
        std::string t = fmt::format("{:08x}{:04x}{:04x}", g.data1, g.data2, g.data3);
        for (const std::uint8_t b : g.data4)
            t += fmt::format("{:02x}", b);
        return t;
    };
    canon += guid_text(table.disk_guid);
    for (const PartitionEntry& p : table.partitions) {
        canon += fmt::format("|{}:{}:{}:{}", p.number, p.offset_bytes, p.length_bytes, p.kind);
        if (p.guid) canon += guid_text(*p.guid);
    }
    return block_hash(std::as_bytes(std::span(canon.data(), canon.size())));
}

LedgerEnd disk_facts(const DiskIdentity& disk) {
    LedgerDisk d;
    d.serial = disk.serial;
    d.size_bytes = disk.size_bytes;
    d.logical_sector = disk.logical_sector_bytes;
    d.physical_sector = disk.physical_sector_bytes;
    d.table_fingerprint = table_fingerprint(disk.table);
    return LedgerEnd{d, std::nullopt};
}

Result<LedgerEnd> file_facts(const std::string& path, std::uint64_t virtual_size) {
    sys::Host& h = sys::host();
    LedgerFile f;
    f.path = h.full_path_name(path).value_or(path);
    f.virtual_size = virtual_size;
    auto attributes = h.file_attribute_data(path);
    if (!attributes) return fail(attributes.error());
    f.file_bytes = attributes->size;
    // A folder (a bundle) is opened for its times with backup semantics, as Windows requires.
    const bool folder = (attributes->attributes & sys::FILE_ATTRIBUTE_DIRECTORY) != 0;
    auto handle = h.create_file(path, 0, sys::share_all,
                                sys::OPEN_EXISTING,
                                folder ? sys::FILE_FLAG_BACKUP_SEMANTICS : sys::FILE_ATTRIBUTE_NORMAL);
    if (!handle) return fail(handle.error());
    sys::OwnedHandle file(*handle);
    auto basic = h.file_basic_info(file.get());
    if (!basic) return fail(basic.error());
    f.modified = basic->last_write_time;
    return LedgerEnd{std::nullopt, f};
}

LedgerEnd target_file_facts(const std::string& path) {
    LedgerFile f;
    f.path = sys::host().full_path_name(path).value_or(path);
    return LedgerEnd{std::nullopt, f};
}

std::optional<std::string> end_difference(const LedgerEnd& recorded, const LedgerEnd& now) {
    if (recorded.disk.has_value() != now.disk.has_value())
        return recorded.disk ? std::string("was a disk and is now an image file")
                             : std::string("was an image file and is now a disk");
    if (recorded.disk) {
        const LedgerDisk& a = *recorded.disk;
        const LedgerDisk& b = *now.disk;
        if (a.serial != b.serial)
            return fmt::format("is another disk: its serial is {}, the interrupted run's was {}",
                               shown_serial(b.serial), shown_serial(a.serial));
        if (a.size_bytes != b.size_bytes)
            return fmt::format("is {} bytes long, the interrupted run's was {} bytes", b.size_bytes,
                               a.size_bytes);
        if (a.logical_sector != b.logical_sector || a.physical_sector != b.physical_sector)
            return fmt::format("has {}/{}-byte sectors, the interrupted run's had {}/{}",
                               b.logical_sector, b.physical_sector, a.logical_sector,
                               a.physical_sector);
        if (a.table_fingerprint != b.table_fingerprint)
            return std::string("has another partition table than when the interrupted run read it");
        return std::nullopt;
    }
    const LedgerFile& a = recorded.file.value_or(LedgerFile{});
    const LedgerFile& b = now.file.value_or(LedgerFile{});
    if (a.path != b.path)
        return fmt::format("is {}, the interrupted run's was {}", shown_text(b.path),
                           shown_text(a.path));
    if (a.virtual_size != b.virtual_size || a.file_bytes != b.file_bytes)
        return fmt::format("has changed: it is {} bytes ({} on disk), it was {} bytes ({})",
                           b.virtual_size, b.file_bytes, a.virtual_size, a.file_bytes);
    if (a.modified != b.modified)
        return std::string("has changed: it was written to after the interrupted run read it");
    return std::nullopt;
}

}  // namespace kd
