// The monolithicSparse VMDK: one file with a header, an embedded descriptor, two copies of the
// grain directory and tables, and 64 KiB grains in the order they were first written.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/image/image_creation.h"
#include "core/image/image_errors.h"
#include "core/image/image_source.h"
#include "core/vmdk/embedded_descriptor.h"

namespace kd {

CreateResult<CreatedImage> create_sparse_vmdk(const std::string& path, std::uint64_t size,
                                              std::uint32_t sector_size);

// A stream-optimised extent: grains deflated behind markers, the directory at the end.
CreateResult<CreatedImage> create_stream_vmdk(const std::string& path, std::uint64_t size,
                                              std::uint32_t sector_size);

// Opens a hosted sparse extent (a file that begins with "KDMV").
// Continues the streamOptimized VMDK an interrupted run left at `path`, from its checkpoint's
// state.
CreateResult<CreatedImage> continue_stream_vmdk(const std::string& path, std::uint64_t size,
                                                std::uint32_t sector_size, const WriterState& state);

// Continues the monolithicSparse VMDK an interrupted run left at `path`, from its checkpoint's
// state.
CreateResult<CreatedImage> continue_sparse_vmdk(const std::string& path, std::uint64_t size,
                                                std::uint32_t sector_size, const WriterState& state);

OpenResult<std::unique_ptr<ImageSource>> open_sparse_vmdk(const std::string& path);

// What a sparse extent file says about itself: the capacity of its header, and the descriptor
// inside it.
struct SparseVmdkFacts {
    std::uint64_t capacity_sectors = 0;
    std::optional<EmbeddedVmdkDescriptor> descriptor;

    // Whether the file holds only a part of its disk: it has no descriptor of its own, its
    // descriptor names a disk of several extents, or one larger than the extent.
    bool is_part_of_larger_disk() const;
    // The size of the whole disk in bytes: what the descriptor records, or the extent's own
    // capacity when it records nothing.
    std::uint64_t disk_bytes() const;
};

// Reads the header and the embedded descriptor of the sparse extent at `path`, with the header
// checks of `open_sparse_vmdk` that come before the descriptor.
OpenResult<SparseVmdkFacts> read_sparse_vmdk_facts(const std::string& path);

}  // namespace kd
