// After a copy: the disk structures (partition tables and each partition's boot sector) read
// from both sides and compared, before the full verification.
#pragma once

#include <expected>
#include <string>

#include "core/image/image_sink.h"
#include "core/parttable/read_partition_table.h"

namespace kd {

// Success, or the text of the first window that failed.
std::expected<void, std::string> layout_check(const SectorSource& source, ImageSink& sink);

}  // namespace kd
