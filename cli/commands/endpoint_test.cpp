#include "cli/commands/endpoint.h"

#include <gtest/gtest.h>

namespace kd {
namespace {

TEST(Endpoint, DiskTextsAndPaths) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> disk;
        const char* display;
    };
    const Case cases[] = {
        {"disk:3", 3, "disk:3"},
        {"disk: 3 ", 3, "disk:3"},
        {"disk:+7", 7, "disk:7"},
        {"disk:4294967295", 4294967295u, "disk:4294967295"},
        {"disk:4294967296", std::nullopt, "disk:4294967296"},
        {" disk:3", std::nullopt, " disk:3"},
        {"DISK:3", std::nullopt, "DISK:3"},
        {"disk:", std::nullopt, "disk:"},
        {"disk:-1", std::nullopt, "disk:-1"},
        {"disk:3a", std::nullopt, "disk:3a"},
        {"disk:+", std::nullopt, "disk:+"},
        {"D:\\images\\pc.vhdx", std::nullopt, "D:\\images\\pc.vhdx"},
        {"D:\\a\x1b[31m.img", std::nullopt, "D:\\a\\x1b[31m.img"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Endpoint e = parse_endpoint(c.text);
        EXPECT_EQ(e.disk, c.disk);
        EXPECT_EQ(endpoint_display(e), c.display);
    }
}

}  // namespace
}  // namespace kd
