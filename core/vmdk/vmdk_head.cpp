#include "core/vmdk/vmdk_head.h"

#include <fmt/format.h>

#include <cstring>
#include <vector>

#include "core/image/image_creation.h"
#include "core/image/image_path.h"
#include "core/image/partial_image.h"
#include "platform/utf8.h"

namespace kd {

CreateResult<void> write_vmdk_head(ImageFile& file, const std::string& path,
                                   const std::array<std::byte, 512>& header,
                                   const VmdkLayout& layout, std::string_view create_type) {
    std::vector<std::byte> head((1 + vmdk_descriptor_sectors) * 512);
    std::memcpy(head.data(), header.data(), header.size());
    std::string name(final_component(path));
    // A staged image takes its final name once written: the descriptor names that one.
    if (is_partial_name(name)) name.resize(name.size() - partial_suffix.size());
    if (name.empty() || !is_valid_utf8(name)) name = "disk.vmdk";
    const std::string descriptor = vmdk_embedded_descriptor(layout, name, create_type);
    if (descriptor.size() > vmdk_descriptor_sectors * 512) {
        if (auto r = file.write_at(0, header); !r)
            return std::unexpected(file_system_error(path, r.error()));
        return std::unexpected(ImageCreateError{
            ImageCreateError::Kind::FileSystem,
            fmt::format("{}: the descriptor does not fit in its reserved sectors", path)});
    }
    std::memcpy(head.data() + 512, descriptor.data(), descriptor.size());
    if (auto r = file.write_at(0, head); !r)
        return std::unexpected(file_system_error(path, r.error()));
    return {};
}

}  // namespace kd
