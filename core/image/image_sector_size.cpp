#include "core/image/image_sector_size.h"

#include <algorithm>

#include "core/parttable/read_partition_table.h"

namespace kd {

std::uint32_t image_sector_size(ImageSource& image) {
    return std::max(image.sector_size(), examine_partition_table(sector_source(image)).sector_size);
}

}  // namespace kd
