#include "cli/commands/review_texts.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/image/image_format.h"
#include "core/parttable/guid_text.h"

namespace kd {

std::string volume_display(const VolumeInfo& volume) {
    return volume.mount_points.empty() ? volume.volume_path : volume.mount_points.front();
}

std::vector<VolumeInfo> volumes_on_disk(const std::vector<VolumeInfo>& volumes,
                                        std::uint32_t number) {
    std::vector<VolumeInfo> out;
    for (const VolumeInfo& v : volumes) {
        if (std::ranges::any_of(v.extents,
                                [&](const VolumeExtent& e) { return e.disk_number == number; }))
            out.push_back(v);
    }
    return out;
}

namespace {

// Protection on, locked, or a state the program does not name: the clone will need the keys.
bool reports_protection(const BitLockerTable& table, const std::string& volume) {
    const auto* states = std::get_if<std::map<std::string, BitLockerState>>(&table.content);
    if (!states) return false;
    auto it = states->find(volume);
    return it != states->end() && it->second.protection != 0;
}

}  // namespace

std::vector<std::string> encrypted_source_notice(const std::vector<VolumeInfo>& source_volumes,
                                                 const BitLockerTable& bitlocker) {
    std::vector<std::string> volumes;
    for (const VolumeInfo& v : source_volumes) {
        if (reports_protection(bitlocker, v.volume_path))
            volumes.push_back(fmt::format("  {}  {}", volume_display(v),
                                          bitlocker_text(bitlocker, v.volume_path)));
    }
    if (volumes.empty()) return {};
    std::vector<std::string> out{"", "ENCRYPTED SOURCE - read this before relying on the clone"};
    out.insert(out.end(), volumes.begin(), volumes.end());
    for (const char* line : {
             "",
             "  The copy is sector-level: the clone holds the same ciphertext.",
             "  Nothing is decrypted; no key is read, exported or stored.",
             "  The clone requires the source's protectors:",
             "    - same machine: the TPM normally unlocks it as before",
             "    - any other machine: TPM binding does not carry across; the",
             "      BitLocker recovery key is required",
             "    - protectors changed after this clone: the clone answers to the",
             "      protectors in force when it was taken, not the current ones",
             "",
             "  Have the recovery key available before relying on this clone.",
         })
        out.emplace_back(line);
    return out;
}

std::optional<Refusal> refusal(std::optional<std::uint32_t> own_source_disk,
                               const SafetyVerdict& verdict,
                               const std::vector<std::string>& flags) {
    Refusal r;
    if (own_source_disk) {
        const std::string text = fmt::format(
            "the image would be written to disk:{}, which is the disk being copied. It would be "
            "growing inside its own source.",
            *own_source_disk);
        r.lines = {"", "REFUSED. This cannot be overridden by any flag:", "  - " + text};
        r.texts = {text};
        return r;
    }
    if (!verdict.unclearable.empty()) {
        r.lines = {"", "REFUSED. These cannot be overridden by any flag:"};
        for (const Objection& o : verdict.unclearable) {
            r.lines.push_back("  - " + o.text);
            r.texts.push_back(o.text);
        }
        return r;
    }
    const std::vector<Objection> remaining = uncleared(verdict.clearable, flags);
    if (remaining.empty()) return std::nullopt;
    r.lines = {"", "REFUSED. Each of these needs its own flag:"};
    for (const Objection& o : remaining) {
        r.lines.push_back("  - " + o.text);
        r.lines.push_back(o.flag ? "    clear with " + *o.flag : "    cannot be overridden yet");
        r.texts.push_back(o.text);
    }
    return r;
}

std::vector<std::string> plan_lines(const std::string& source_display, const Endpoint& target,
                                    const std::vector<VolumeInfo>& target_volumes,
                                    const std::vector<std::string>& flags,
                                    const std::vector<Objection>& clearable) {
    std::vector<std::string> out{"", "PLAN"};
    if (target.disk) {
        out.push_back(fmt::format("  Copy {} onto disk:{}.", source_display, *target.disk));
        out.push_back(fmt::format("  Every byte currently on disk:{} would be lost, including:",
                                  *target.disk));
        for (const VolumeInfo& v : target_volumes)
            out.push_back("    " + volume_display(v));
        if (target_volumes.empty()) out.emplace_back("    (no mounted volumes)");
    } else {
        out.push_back(fmt::format("  Copy {} into {}.", source_display, target.path));
        out.emplace_back("  New file; nothing existing is overwritten.");
    }
    for (const std::string& flag : flags)
        out.push_back(fmt::format("  Objection cleared by {}.", flag));
    if (!clearable.empty()) {
        out.emplace_back("");
        out.emplace_back("  Accepted objections:");
        for (const Objection& o : clearable)
            out.push_back("    - " + o.text);
    }
    return out;
}

AuditRecord image_record(const DetectedImage& image, std::uint64_t size, std::uint32_t sector_size,
                         const AllocatedRanges& allocated) {
    AuditRecord r;
    r.put("path", image.path);
    if (image.chosen) r.put("file", image.file);
    r.put("format", display_name(image.format));
    r.put("file_bytes", image.length);
    r.put("size_bytes", size);
    r.put("sector_bytes", sector_size);
    if (allocated) {
        std::uint64_t held = 0;
        for (const ByteRange& range : *allocated)
            held += range.length();
        r.put("allocated_bytes", held);
    }
    return r;
}

AuditRecord virtual_disk_record(const std::string& path, const ImageHeaders& headers) {
    AuditRecord r;
    r.put("path", path);
    if (headers.storage_type) r.put("format", storage_type_text(*headers.storage_type));
    if (headers.provider_subtype) r.put("type", provider_subtype_text(*headers.provider_subtype));
    if (headers.virtual_size) r.put("size_bytes", *headers.virtual_size);
    if (headers.physical_size) r.put("file_bytes", *headers.physical_size);
    if (headers.block_size) r.put("block_bytes", *headers.block_size);
    if (headers.logical_sector_size) r.put("logical_sector_bytes", *headers.logical_sector_size);
    if (headers.physical_sector_size) r.put("physical_sector_bytes", *headers.physical_sector_size);
    if (headers.identifier) r.put("identifier", guid_text(*headers.identifier));
    return r;
}

}  // namespace kd
