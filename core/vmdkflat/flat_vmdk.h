// The flat VMDK: a text descriptor at the path and the disk's bytes one to one in a data file
// beside it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/image/image_creation.h"
#include "core/image/image_errors.h"
#include "core/image/image_source.h"

namespace kd {

// Both files are written under their names followed by `suffix`; the descriptor names the data
// file without it.
// Continues the flat VMDK (descriptor and data file, each with `suffix`) an interrupted run left,
// from its checkpoint's state; the descriptor is written again at finish.
CreateResult<CreatedImage> continue_flat_vmdk(const std::string& final_path, std::uint64_t size,
                                              std::uint32_t sector_size, const WriterState& state,
                                              std::string_view suffix);

CreateResult<CreatedImage> create_flat_vmdk(const std::string& path, std::uint64_t size,
                                            std::uint32_t sector_size,
                                            std::string_view suffix = {});

// Opens a descriptor (monolithicFlat or vmfs) and reads its single flat extent, from the file the
// descriptor names followed by `extent_suffix` (an image still under its partial names).
OpenResult<std::unique_ptr<ImageSource>> open_flat_vmdk(const std::string& path,
                                                        std::string_view extent_suffix = {});

}  // namespace kd
