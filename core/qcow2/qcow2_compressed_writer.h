// The qcow2 writer of compressed images (as `qemu-img convert -c` writes them): each cluster
// that shrinks is stored as a deflate stream packed byte by byte after the one before it, the
// rest as plain clusters; the tables at finish.
#pragma once

#include <cstdint>
#include <memory>

#include "core/image/image_errors.h"
#include "core/image/image_file.h"
#include "core/image/image_sink.h"
#include "core/qcow2/qcow2_layout.h"

namespace kd {

// The room a compressed image's layout keeps for clusters stored again by later passes.
inline std::uint64_t qcow2_compressed_spare_clusters(std::uint64_t size) {
    return size / qcow2_cluster_bytes + 1;
}

std::unique_ptr<ImageSink> compressed_qcow2_writer(ImageFile file, std::uint64_t size,
                                                   std::uint32_t sector_size, Qcow2Layout layout);

// The writer of a compressed image an interrupted run left, from its checkpoint's state.
CreateResult<std::unique_ptr<ImageSink>> continued_compressed_qcow2_writer(
    ImageFile file, std::uint64_t size, std::uint32_t sector_size, Qcow2Layout layout,
    const WriterState& state);

}  // namespace kd
