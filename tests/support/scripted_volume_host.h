// A snapshot device and the files on it, answered from memory the way the file system answers:
// the boot sector, the volume bitmap in buffer-sized pieces, retrieval pointers in buffer-sized
// pieces, folder listings and the backup privilege. For tests of the used-cluster map and the
// exclusions without a whole machine.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/sys.h"

namespace kd::test {

struct ScriptedExtent {
    std::int64_t next_vcn = 0;
    std::int64_t lcn = -1;  // -1: a hole
};

struct ScriptedFile {
    ScriptedFile() = default;
    ScriptedFile(std::vector<ScriptedExtent> e, std::optional<std::uint32_t> fails = std::nullopt)
        : extents(std::move(e)), fails_with(fails) {}
    std::vector<ScriptedExtent> extents;  // empty: data inside the file record
    std::optional<std::uint32_t> fails_with;  // a Win32 error for opening it
};

struct ScriptedFolder {
    ScriptedFolder() = default;
    ScriptedFolder(std::vector<std::string> names,
                   std::uint32_t attrs = sys::FILE_ATTRIBUTE_DIRECTORY,
                   std::optional<std::uint32_t> open_fails = std::nullopt,
                   std::optional<std::uint32_t> list_fails = std::nullopt)
        : entries(std::move(names)), attributes(attrs), open_fails_with(open_fails),
          list_fails_with(list_fails) {}
    std::vector<std::string> entries;  // names; a folder of this host is listed as a folder
    std::uint32_t attributes = sys::FILE_ATTRIBUTE_DIRECTORY;
    std::optional<std::uint32_t> open_fails_with;
    std::optional<std::uint32_t> list_fails_with;
};

class ScriptedVolumeHost : public sys::Host {
  public:
    static constexpr const char* device = R"(\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy1)";

    // An NTFS boot sector of this geometry, and `clusters` clusters all free.
    ScriptedVolumeHost(std::uint16_t bytes_per_sector, std::uint8_t sectors_per_cluster,
                       std::uint64_t clusters);

    std::vector<std::byte> boot = std::vector<std::byte>(4096);
    std::vector<bool> bitmap;
    // Paths below the device, without the device ("pagefile.sys", "Windows\Temp").
    std::map<std::string, ScriptedFile> files;
    std::map<std::string, ScriptedFolder> folders;
    std::optional<std::uint32_t> privilege_fails_with;
    std::optional<std::uint32_t> bitmap_fails_with;
    std::optional<std::uint32_t> device_fails_with;

    // What the program asked for.
    std::vector<std::uint64_t> bitmap_starts;
    std::vector<std::string> opened;
    std::vector<std::string> privileges;

    void set_used(std::uint64_t first, std::uint64_t count);

    Result<sys::Handle> create_file(const std::string& path, std::uint32_t access,
                                    std::uint32_t share, std::uint32_t disposition,
                                    std::uint32_t flags) override;
    Result<std::int64_t> set_file_pointer(sys::Handle h, std::int64_t distance,
                                          sys::SeekFrom from) override;
    Result<std::uint32_t> read_file(sys::Handle h, std::span<std::byte> buffer) override;
    void close_handle(sys::Handle h) override;
    Result<sys::IoControlReply> device_io_control(sys::Handle h, std::uint32_t code,
                                                  std::span<const std::byte> input,
                                                  std::uint32_t output_capacity) override;
    Result<sys::FileBasicInfo> file_basic_info(sys::Handle h) override;
    Result<std::vector<sys::DirectoryEntryInfo>> directory_entries(
        sys::Handle h, std::uint32_t buffer_bytes) override;
    Result<void> enable_privilege(const std::string& name) override;

  private:
    struct Open {
        std::string path;  // below the device; empty for the device itself
        std::int64_t position = 0;
        std::size_t listed = 0;  // folder entries already listed ("." and ".." count)
    };
    std::map<sys::Handle, Open> handles_;
    sys::Handle next_ = 100;
};

}  // namespace kd::test
