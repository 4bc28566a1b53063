#include "core/parttable/guid_text.h"

#include <fmt/format.h>

#include "platform/byte_order.h"

namespace kd {

sys::Guid guid_from_bytes(std::span<const std::byte, 16> bytes) {
    sys::Guid g;
    g.data1 = bytes::load_le<std::uint32_t>(bytes.data());
    g.data2 = bytes::load_le<std::uint16_t>(bytes.data() + 4);
    g.data3 = bytes::load_le<std::uint16_t>(bytes.data() + 6);
    for (int i = 0; i < 8; ++i)
        g.data4[i] = std::to_integer<std::uint8_t>(bytes[8 + i]);
    return g;
}

std::string guid_text(const sys::Guid& g) {
    return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                       g.data1, g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3],
                       g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
}

}  // namespace kd
