#include "platform/emulated/vdisk/vhd_image.h"

#include <algorithm>

#include "platform/virtual_disk.h"

namespace kd::emulated::vdisk {
namespace {

using namespace vhd;

constexpr std::uint64_t sector = 512;
constexpr std::uint64_t header_offset = footer_size;
constexpr std::uint64_t table_offset = header_offset + dynamic_header_size;
constexpr int max_chain_depth = 16;

std::uint64_t round_up(std::uint64_t v, std::uint64_t unit) {
    return (v + unit - 1) / unit * unit;
}

Error error(std::uint32_t code) {
    return hresult_error(code);
}

bool bit_set(const std::vector<std::byte>& bitmap, std::uint64_t sector_index) {
    return (std::to_integer<unsigned>(bitmap[sector_index / 8]) & (0x80u >> (sector_index % 8))) !=
           0;
}

std::vector<std::byte> utf16le_bytes(const std::u16string& text) {
    std::vector<std::byte> bytes(text.size() * 2);
    for (std::size_t i = 0; i < text.size(); ++i)
        store_le(bytes.data() + 2 * i, static_cast<std::uint16_t>(text[i]));
    return bytes;
}

std::string windows_separators(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

// The chain depth of the parents being opened on this thread (a cycle never ends otherwise).
thread_local int chain_depth = 0;

}  // namespace

VhdImage::VhdImage(BackingFile file, Footer footer, std::optional<DynamicHeader> header,
                   std::vector<std::uint32_t> bat, std::uint64_t footer_offset)
    : file_(std::move(file)),
      footer_(footer),
      header_(std::move(header)),
      bat_(std::move(bat)),
      footer_offset_(footer_offset) {
    if (header_)
        bitmap_bytes_ =
            static_cast<std::uint32_t>(round_up(header_->block_size / sector / 8, sector));
    set_facts();
}

void VhdImage::set_facts() {
    facts_.device_id = sys::VIRTUAL_STORAGE_TYPE_DEVICE_VHD;
    facts_.subtype = footer_.disk_type == disk_type_fixed     ? sys::PROVIDER_SUBTYPE_FIXED
                     : footer_.disk_type == disk_type_dynamic ? sys::PROVIDER_SUBTYPE_DYNAMIC
                                                              : sys::PROVIDER_SUBTYPE_DIFFERENCING;
    facts_.virtual_size = footer_.current_size;
    facts_.block_size = header_ ? header_->block_size : 0;
    facts_.logical_sector = 512;
    facts_.physical_sector = 512;
    facts_.identifier = footer_.unique_id;
}

Result<std::unique_ptr<VhdImage>> VhdImage::create_dynamic(const std::filesystem::path& path,
                                                           std::uint64_t virtual_size) {
    if (virtual_size == 0 || virtual_size % sector != 0 || virtual_size > max_virtual_size)
        return fail(win32_error(win32::ERROR_INVALID_PARAMETER));
    Footer footer;
    footer.data_offset = header_offset;
    footer.timestamp = timestamp_now();
    footer.original_size = footer.current_size = virtual_size;
    footer.geometry = geometry_for(virtual_size);
    footer.disk_type = disk_type_dynamic;
    footer.unique_id = random_guid();
    DynamicHeader header;
    header.table_offset = table_offset;
    header.max_table_entries =
        static_cast<std::uint32_t>((virtual_size + block_size - 1) / block_size);
    header.block_size = block_size;

    auto file = BackingFile::create_new(path);
    if (!file) return fail(file.error());
    std::vector<std::uint32_t> bat(header.max_table_entries, unused_block);
    std::vector<std::byte> table(round_up(bat.size() * 4, sector), std::byte{0xFF});
    const std::uint64_t footer_offset = table_offset + table.size();
    const auto footer_bytes = encode_footer(footer);
    Result<void> ok = file->write(0, footer_bytes);
    if (ok) ok = file->write(header_offset, encode_dynamic_header(header));
    if (ok) ok = file->write(table_offset, table);
    if (ok) ok = file->write(footer_offset, footer_bytes);
    if (!ok) return fail(ok.error());
    return std::unique_ptr<VhdImage>(
        new VhdImage(std::move(*file), footer, header, std::move(bat), footer_offset));
}

Result<std::unique_ptr<VhdImage>> VhdImage::create_differencing(
    const std::filesystem::path& path, std::shared_ptr<VhdImage> parent,
    const std::filesystem::path& parent_path) {
    const Footer& parent_footer = parent->footer();
    Footer footer = parent_footer;
    footer.data_offset = header_offset;
    footer.timestamp = timestamp_now();
    footer.creator_application = {'w', 'i', 'n', ' '};
    footer.creator_version = 0x000A0000;
    footer.disk_type = disk_type_differencing;
    footer.unique_id = random_guid();
    footer.saved_state = 0;
    DynamicHeader header;
    header.table_offset = table_offset;
    header.max_table_entries =
        static_cast<std::uint32_t>((footer.current_size + block_size - 1) / block_size);
    header.block_size = block_size;
    header.parent_unique_id = parent_footer.unique_id;
    header.parent_timestamp = parent_footer.timestamp;

    // The parent as an absolute path (W2ku) and relative to the child's folder (W2ru).
    const std::filesystem::path absolute = std::filesystem::absolute(parent_path);
    const std::filesystem::path relative =
        std::filesystem::absolute(parent_path)
            .lexically_relative(std::filesystem::absolute(path).parent_path());
    header.parent_name = utf16_from_utf8(absolute.filename().string());
    const std::vector<std::pair<std::uint32_t, std::vector<std::byte>>> locators = {
        {platform_w2ku, utf16le_bytes(utf16_from_utf8(absolute.string()))},
        {platform_w2ru, utf16le_bytes(utf16_from_utf8(
                            windows_separators((std::filesystem::path(".") / relative).string())))},
    };
    std::vector<std::uint32_t> bat(header.max_table_entries, unused_block);
    std::vector<std::byte> table(round_up(bat.size() * 4, sector), std::byte{0xFF});
    std::uint64_t at = table_offset + table.size();
    for (std::size_t i = 0; i < locators.size(); ++i) {
        const auto& data = locators[i].second;
        const auto space = static_cast<std::uint32_t>(round_up(data.size(), sector));
        header.locators[i] = {locators[i].first, space, static_cast<std::uint32_t>(data.size()),
                              at};
        at += space;
    }
    const std::uint64_t footer_offset = at;

    auto file = BackingFile::create_new(path);
    if (!file) return fail(file.error());
    const auto footer_bytes = encode_footer(footer);
    Result<void> ok = file->extend_to(footer_offset);
    if (ok) ok = file->write(0, footer_bytes);
    if (ok) ok = file->write(header_offset, encode_dynamic_header(header));
    if (ok) ok = file->write(table_offset, table);
    for (std::size_t i = 0; ok && i < locators.size(); ++i)
        ok = file->write(header.locators[i].data_offset, locators[i].second);
    if (ok) ok = file->write(footer_offset, footer_bytes);
    if (!ok) return fail(ok.error());
    auto image = std::unique_ptr<VhdImage>(
        new VhdImage(std::move(*file), footer, header, std::move(bat), footer_offset));
    image->parent_ = std::move(parent);
    image->facts_.parent = ParentLocation{true, {absolute.string()}};
    return image;
}

Result<std::unique_ptr<VhdImage>> VhdImage::open(BackingFile file, const ParentOpener& opener) {
    auto length = file.length();
    if (!length) return fail(length.error());
    if (*length < footer_size) return fail(error(sys::ERROR_VHD_DRIVE_FOOTER_MISSING));
    const std::uint64_t footer_offset = *length / sector * sector - footer_size;
    std::vector<std::byte> bytes(footer_size);
    if (auto ok = file.read(footer_offset, bytes); !ok) return fail(ok.error());
    auto footer = decode_footer(bytes);
    if (!footer) return fail(footer.error());
    if (footer->disk_type == disk_type_fixed) {
        if (footer->current_size > footer_offset)
            return fail(error(sys::ERROR_VHD_DRIVE_FOOTER_CORRUPT));
        return std::unique_ptr<VhdImage>(
            new VhdImage(std::move(file), *footer, std::nullopt, {}, footer_offset));
    }

    bytes.resize(dynamic_header_size);
    if (footer->data_offset > footer_offset || !file.read(footer->data_offset, bytes))
        return fail(error(sys::ERROR_VHD_SPARSE_HEADER_CORRUPT));
    auto header = decode_dynamic_header(bytes);
    if (!header) return fail(header.error());
    // The limits creation applies bound what the table may hold, so that a damaged header
    // cannot make the provider read gigabytes of table.
    if (footer->current_size > max_virtual_size) return fail(error(sys::ERROR_VHD_INVALID_SIZE));
    const std::uint64_t blocks =
        (footer->current_size + header->block_size - 1) / header->block_size;
    const std::uint64_t most_blocks =
        (max_virtual_size + header->block_size - 1) / header->block_size;
    if (header->max_table_entries < blocks || header->max_table_entries > most_blocks ||
        header->table_offset % sector != 0 || header->table_offset > footer_offset ||
        std::uint64_t{header->max_table_entries} * 4 > footer_offset - header->table_offset)
        return fail(error(sys::ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT));
    bytes.resize(std::size_t{header->max_table_entries} * 4);
    if (auto ok = file.read(header->table_offset, bytes); !ok) return fail(ok.error());
    std::vector<std::uint32_t> bat(header->max_table_entries);
    std::uint64_t end = footer_offset;
    const std::uint64_t bitmap = round_up(header->block_size / sector / 8, sector);
    for (std::size_t i = 0; i < bat.size(); ++i) {
        bat[i] = load_be<std::uint32_t>(bytes.data() + i * 4);
        if (bat[i] != unused_block)
            end = std::max(end, std::uint64_t{bat[i]} * sector + bitmap + header->block_size);
    }
    auto image = std::unique_ptr<VhdImage>(
        new VhdImage(std::move(file), *footer, *header, std::move(bat), end));
    if (footer->disk_type != disk_type_differencing) return image;

    // The parent: the relative locator first, then the absolute one.
    ParentLocation location;
    const std::filesystem::path folder = image->file_.path().parent_path();
    for (std::uint32_t code : {platform_w2ru, platform_w2ku}) {
        for (const ParentLocator& l : header->locators) {
            if (l.platform_code != code || l.data_length == 0 || l.data_length > 4096) continue;
            std::vector<std::byte> data(l.data_length);
            if (!image->file_.read(l.data_offset, data)) continue;
            std::u16string text;
            for (std::size_t i = 0; i + 1 < data.size(); i += 2)
                text.push_back(static_cast<char16_t>(load_le<std::uint16_t>(data.data() + i)));
            std::string path = utf8_from_utf16(text);
            if (code == platform_w2ru) {
                std::replace(path.begin(), path.end(), '\\', '/');
                path = (folder / path).lexically_normal().string();
            }
            location.paths.push_back(path);
        }
    }
    image->parent_error_ = error(sys::ERROR_VHD_PARENT_VHD_NOT_FOUND);
    if (chain_depth >= max_chain_depth) {
        image->parent_error_ = error(sys::ERROR_VHD_DIFFERENCING_CHAIN_CYCLE_DETECTED);
    } else {
        ++chain_depth;
        for (const std::string& candidate : location.paths) {
            auto parent = opener(candidate);
            if (!parent) continue;
            const VirtualImageFacts& p = (*parent)->facts();
            if (p.device_id != sys::VIRTUAL_STORAGE_TYPE_DEVICE_VHD ||
                p.identifier != header->parent_unique_id ||
                p.virtual_size != footer->current_size) {
                image->parent_error_ = error(sys::ERROR_VHD_CHILD_PARENT_ID_MISMATCH);
                continue;
            }
            image->parent_ = std::move(*parent);
            image->parent_error_.reset();
            location = ParentLocation{true, {candidate}};
            break;
        }
        --chain_depth;
    }
    image->facts_.parent = location;
    return image;
}

Result<std::uint64_t> VhdImage::physical_size() const {
    return file_.length();
}

Result<void> VhdImage::attachable() const {
    if (parent_error_) return fail(*parent_error_);
    return {};
}

std::uint64_t VhdImage::block_data_offset(std::uint32_t block) const {
    return std::uint64_t{bat_[block]} * sector + bitmap_bytes_;
}

Result<std::vector<std::byte>*> VhdImage::bitmap(std::uint32_t block) {
    auto it = bitmaps_.find(block);
    if (it != bitmaps_.end()) return &it->second;
    std::vector<std::byte> bits(bitmap_bytes_);
    if (auto ok = file_.read(std::uint64_t{bat_[block]} * sector, bits); !ok)
        return fail(error(sys::ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT));
    return &(bitmaps_[block] = std::move(bits));
}

Result<void> VhdImage::read_absent(std::uint64_t offset, std::span<std::byte> buffer) {
    if (footer_.disk_type != disk_type_differencing) {
        std::fill(buffer.begin(), buffer.end(), std::byte{0});
        return {};
    }
    if (!parent_) return fail(*parent_error_);
    return parent_->read(offset, buffer);
}

Result<void> VhdImage::read_in_block(std::uint32_t block, std::uint32_t within,
                                     std::span<std::byte> buffer) {
    const std::uint64_t block_start = std::uint64_t{block} * header_->block_size;
    if (bat_[block] == unused_block) return read_absent(block_start + within, buffer);
    auto bits = bitmap(block);
    if (!bits) return fail(bits.error());
    // Runs of sectors that the bitmap marks alike.
    std::size_t done = 0;
    while (done < buffer.size()) {
        const std::uint64_t at = within + done;
        const bool present = bit_set(**bits, at / sector);
        std::uint64_t end = (at / sector + 1) * sector;
        while (end < within + buffer.size() && bit_set(**bits, end / sector) == present)
            end += sector;
        const std::size_t count = std::min<std::uint64_t>(end, within + buffer.size()) - at;
        const auto part = buffer.subspan(done, count);
        auto ok = present ? file_.read(block_data_offset(block) + at, part)
                          : read_absent(block_start + at, part);
        if (!ok) return fail(ok.error());
        done += count;
    }
    return {};
}

Result<void> VhdImage::read(std::uint64_t offset, std::span<std::byte> buffer) {
    std::lock_guard lock(mutex_);
    if (!header_) return file_.read(offset, buffer);
    std::size_t done = 0;
    while (done < buffer.size()) {
        const std::uint64_t position = offset + done;
        const auto within = static_cast<std::uint32_t>(position % header_->block_size);
        const std::size_t count =
            std::min<std::uint64_t>(buffer.size() - done, header_->block_size - within);
        if (auto ok = read_in_block(static_cast<std::uint32_t>(position / header_->block_size),
                                    within, buffer.subspan(done, count));
            !ok)
            return fail(ok.error());
        done += count;
    }
    return {};
}

Result<std::uint64_t> VhdImage::allocate(std::uint32_t block) {
    // The block takes the footer's place (its bitmap all clear, its data the zeros the file's
    // growth provides) and the footer moves behind it; the table entry comes last. The footer
    // is written at the new end first, which grows the file: the file ends in a footer at
    // every moment, as it does when the driver (never stopped with a process) grows it.
    const std::uint64_t at = footer_offset_;
    const std::uint64_t new_footer = at + bitmap_bytes_ + header_->block_size;
    std::vector<std::byte> bits(bitmap_bytes_);
    Result<void> ok = file_.can_grow_to(new_footer + footer_size);
    if (ok) ok = file_.write(new_footer, encode_footer(footer_));
    if (ok) ok = file_.write(at, bits);
    if (!ok) return fail(ok.error());
    footer_offset_ = new_footer;
    std::byte entry[4];
    store_be(entry, static_cast<std::uint32_t>(at / sector));
    if (auto stored = file_.write(header_->table_offset + std::uint64_t{block} * 4, entry); !stored)
        return fail(stored.error());
    bat_[block] = static_cast<std::uint32_t>(at / sector);
    bitmaps_[block] = std::move(bits);
    return at;
}

Result<void> VhdImage::write_in_block(std::uint32_t block, std::uint32_t within,
                                      std::span<const std::byte> data) {
    if (bat_[block] == unused_block) {
        if (std::uint64_t{footer_offset_} / sector + 1 > unused_block)
            return fail(win32_error(win32::ERROR_DISK_FULL));  // beyond what the table addresses
        if (auto at = allocate(block); !at) return fail(at.error());
    }
    auto bits = bitmap(block);
    if (!bits) return fail(bits.error());
    if (auto ok = file_.write(block_data_offset(block) + within, data); !ok)
        return fail(ok.error());
    // Mark the sectors written; only a changed bitmap is written back.
    bool changed = false;
    for (std::uint64_t s = within / sector; s < (within + data.size() + sector - 1) / sector; ++s) {
        std::byte& b = (**bits)[s / 8];
        const auto mask = static_cast<std::byte>(0x80u >> (s % 8));
        if ((b & mask) == std::byte{0}) {
            b |= mask;
            changed = true;
        }
    }
    if (changed) return file_.write(std::uint64_t{bat_[block]} * sector, **bits);
    return {};
}

Result<void> VhdImage::write(std::uint64_t offset, std::span<const std::byte> data) {
    std::lock_guard lock(mutex_);
    if (!file_.writable()) return fail(win32_error(win32::ERROR_ACCESS_DENIED));
    if (!header_) return file_.write(offset, data);
    // A differencing image marks whole sectors as its own: only whole sectors are written.
    if (offset % sector != 0 || data.size() % sector != 0)
        return fail(win32_error(win32::ERROR_INVALID_PARAMETER));
    std::size_t done = 0;
    while (done < data.size()) {
        const std::uint64_t position = offset + done;
        const auto within = static_cast<std::uint32_t>(position % header_->block_size);
        const std::size_t count =
            std::min<std::uint64_t>(data.size() - done, header_->block_size - within);
        if (auto ok = write_in_block(static_cast<std::uint32_t>(position / header_->block_size),
                                     within, data.subspan(done, count));
            !ok)
            return fail(ok.error());
        done += count;
    }
    return {};
}

Result<void> VhdImage::flush() {
    std::lock_guard lock(mutex_);
    return file_.sync();
}

}  // namespace kd::emulated::vdisk
