#include "core/image/partial_image.h"

#include "core/image/image_creation.h"
#include "core/image/image_path.h"
#include "core/text/lower_case.h"
#include "core/vmdkflat/flat_vmdk_descriptor.h"
#include "platform/sys.h"

namespace kd {

std::string partial_name(std::string_view path) {
    return std::string(path) + std::string(partial_suffix);
}

bool is_partial_name(std::string_view path) {
    while (!path.empty() && (path.back() == '\\' || path.back() == '/'))
        path.remove_suffix(1);
    return lower_case(path).ends_with(partial_suffix);
}

std::vector<std::string> image_entries(ImageFormat format, const std::string& path) {
    if (format == ImageFormat::VmdkFlat)
        return {std::string(folder_part(path)) + flat_vmdk_data_file_name(path), path};
    return {path};
}

std::optional<ImageCreateError> refuse_existing_entries(ImageFormat format,
                                                        const std::string& path) {
    for (const std::string& entry : image_entries(format, path)) {
        if (auto refusal = refuse_existing(entry)) return refusal;
        if (auto refusal = refuse_existing(partial_name(entry))) return refusal;
    }
    return std::nullopt;
}

Result<void> publish_partial_image(ImageFormat format, const std::string& path) {
    for (const std::string& entry : image_entries(format, path)) {
        if (auto moved = sys::host().move_file(partial_name(entry), entry); !moved) return moved;
    }
    return {};
}

Result<void> discard_partial_image(ImageFormat format, const std::string& path) {
    Result<void> outcome;
    const auto keep_first_failure = [&](Result<void> r) {
        if (!r && outcome) outcome = std::move(r);
    };
    for (const std::string& entry : image_entries(format, path)) {
        const std::string partial = partial_name(entry);
        if (!path_exists(partial)) continue;
        if (format != ImageFormat::Parallels) {
            keep_first_failure(sys::host().delete_file(partial));
            continue;
        }
        // The bundle holds only the files its writer made.
        if (auto listed = sys::host().list_directory(partial); listed) {
            for (const sys::FindData& file : *listed)
                keep_first_failure(sys::host().delete_file(path_inside(partial, file.name)));
        }
        keep_first_failure(sys::host().remove_directory(partial));
    }
    return outcome;
}

}  // namespace kd
