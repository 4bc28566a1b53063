// After a copy: the disk structures (partition tables and each partition's boot sector) read
// from both sides and compared, before the full verification.
#pragma once

#include <expected>
#include <string>

#include "core/image/image_sink.h"
#include "core/parttable/read_partition_table.h"

namespace kd {

// Why the check failed: a window that differs, or one that could not be read (from the source or
// the target), which says nothing about whether they match.
struct LayoutCheckFailure {
    bool read_failure = false;
    std::string text;  // completes "the copy finished, but {}"
};

// Success, or the first window that failed.
std::expected<void, LayoutCheckFailure> layout_check(const SectorSource& source, ImageSink& sink);

}  // namespace kd
