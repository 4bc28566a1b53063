// A format's table of 32-bit block entries (a VDI block map, a Parallels block allocation table)
// held as stored, 4 bytes a block at any disk size, and the reader of an image mapped by one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/image/image_errors.h"
#include "core/image/image_file.h"
#include "core/image/image_source.h"

namespace kd {

struct BlockTableShape {
    std::uint32_t entries = 0;
    std::uint64_t table_offset = 0;  // where the table lies in the file
    std::uint64_t base = 0;          // the file offset an entry of 0 names
    std::uint64_t unit = 0;          // the bytes one step of an entry stands for
    std::uint64_t block_bytes = 0;
    bool (*absent)(std::uint32_t entry) = nullptr;  // entries that name no block
    std::string_view entry_name;                    // in errors: "a table entry"
    std::string_view block_name;                    // in errors: "a data block"
};

// Reads the table and checks that every block it names lies within the file.
OpenResult<std::vector<std::uint32_t>> load_block_table(ImageFile& file, const std::string& path,
                                                        std::uint64_t file_length,
                                                        const BlockTableShape& shape);

// The image of `size` bytes whose blocks the (checked) table places.
std::unique_ptr<ImageSource> block_table_reader(ImageFile file, std::uint64_t size,
                                                std::uint32_t sector_size,
                                                const BlockTableShape& shape,
                                                std::vector<std::uint32_t> entries);

}  // namespace kd
