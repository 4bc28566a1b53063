// Little- and big-endian integers in byte buffers, as the image formats store them.
#pragma once

#include "platform/byte_order.h"

namespace kd {

using bytes::load_be;
using bytes::load_le;
using bytes::store_be;
using bytes::store_le;

}  // namespace kd
