// Which file names the share scan takes for images.
#include <gtest/gtest.h>

#include "core/remote/image_kind.h"

namespace kd {
namespace {

// One table covers hits and misses. "old.vhd.bak" is a miss because only "bak" is looked up, while
// "archive.tar.vhdx" is a hit on "vhdx".
TEST(ImageKind, ByTheLastExtensionWithoutRegardToCase) {
    struct Case {
        const char* name;
        const char* shown;  // nullptr: not an image
        // Not compared for rows without a shown name.
        bool headers;
    };
    const Case cases[] = {
        {"server.vhd", "VHD", true},
        {"Backup.Vhdx", "VHDX", true},
        {"snap.AVHDX", "AVHDX (checkpoint)", true},
        {"snap.avhd", "AVHDX (checkpoint)", true},
        {"vm.qcow2", "QCOW2", false},
        {"vm.vmdk", "VMDK", false},
        {"vm.vdi", "VDI", false},
        {"disk.HDS", "Parallels", false},
        {"card.img", "RAW", false},
        {"dump.raw", "RAW", false},
        {"old.vhd.bak", nullptr, false},
        {".vhd", nullptr, false},  // the dot starts the name: no extension
        {"vhd", nullptr, false},
        {"notes.txt", nullptr, false},
        {"vm.qcow", nullptr, false},
        {"archive.tar.vhdx", "VHDX", true},
    };
    for (const Case& c : cases) {
        const auto kind = image_kind_of(c.name);
        if (!c.shown) {
            // The name is added to each failure, since the rows share one test and the line alone
            // would not tell them apart.
            EXPECT_FALSE(kind) << c.name;
            continue;
        }
        // Stops the test here on a miss, because the next lines dereference `kind`.
        ASSERT_TRUE(kind) << c.name;
        EXPECT_EQ(kind->shown, c.shown) << c.name;
        EXPECT_EQ(kind->headers_read(), c.headers) << c.name;
    }
}

}  // namespace
}  // namespace kd
