#include "platform/emulated/disk_state.h"

#include <charconv>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "platform/disk_ioctl.h"

namespace kd::emulated {

DiskAttributeStore::DiskAttributeStore(const std::vector<DiskDescription>& disks,
                                       std::filesystem::path folder)
    : folder_(std::move(folder)) {
    for (const DiskDescription& d : disks) {
        described_[d.number] = (d.offline ? sys::DISK_ATTRIBUTE_OFFLINE : 0) |
                               (d.read_only ? sys::DISK_ATTRIBUTE_READ_ONLY : 0);
    }
}

std::map<std::uint32_t, std::uint64_t> DiskAttributeStore::load() const {
    std::map<std::uint32_t, std::uint64_t> stored;
    std::ifstream in(file(), std::ios::binary);
    if (!in) return stored;
    std::ostringstream text;
    text << in.rdbuf();
    const auto j = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    if (!j.is_object()) return stored;
    for (const auto& [key, value] : j.items()) {
        if (!value.is_number_unsigned()) continue;
        std::uint32_t number = 0;
        const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), number);
        if (ec != std::errc{} || end != key.data() + key.size()) continue;  // not a disk number
        stored[number] = value.get<std::uint64_t>();
    }
    return stored;
}

std::uint64_t DiskAttributeStore::get(std::uint32_t disk) {
    std::lock_guard lock(mutex_);
    const auto stored = folder_.empty() ? in_memory_ : load();
    if (auto it = stored.find(disk); it != stored.end()) return it->second;
    auto it = described_.find(disk);
    return it == described_.end() ? 0 : it->second;
}

Result<void> DiskAttributeStore::set(std::uint32_t disk, std::uint64_t attributes) {
    std::lock_guard lock(mutex_);
    if (folder_.empty()) {
        in_memory_[disk] = attributes;
        return {};
    }
    auto stored = load();
    stored[disk] = attributes;
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [number, bits] : stored)
        j[std::to_string(number)] = bits;

    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    // Written aside and renamed, so a reader never sees half a file.
    const auto temporary = folder_ / "disk-attributes.json.new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << j.dump(2) << '\n';
        if (!out) return fail(win32_error(win32::ERROR_WRITE_FAULT));
    }
    std::filesystem::rename(temporary, file(), ec);
    if (ec) return fail(win32_error(win32::ERROR_WRITE_FAULT));
    return {};
}

}  // namespace kd::emulated
