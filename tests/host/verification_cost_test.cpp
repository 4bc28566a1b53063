// Verification reads what the source and the new image hold, not the disk's size: a large,
// mostly empty disk costs what a small one with the same data costs, in every writer's format,
// the ones the virtual disk service writes included.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/clone_machine.h"
#include "tests/support/native_file.h"
#include "tests/support/program_run.h"

namespace kd {
namespace {

namespace fs = std::filesystem;

TEST(VerificationCost, ReadsTheDataNotTheVirtualSize) {
    test::BlankDiskMachine machine(64 << 20);
    std::vector<std::byte> data(2 << 20);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::byte>(i % 253 + 1);
    struct Source {
        std::string name;
        std::uint64_t size;
    };
    const Source sources[] = {{"small.img", 64ull << 20}, {"large.img", 64ull << 30}};
    for (const Source& s : sources) {
        const std::string path = machine.path("d/" + s.name);
        test::write_native_file(path, 1 << 20, data);
        fs::resize_file(path, s.size);
    }
    for (const std::string format : {"qcow2", "vmdk", "vdi", "hdd", "vhdx", "vhd"}) {
        std::uint64_t read_back[2] = {};
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(sources[i].name + " to " + format);
            const std::string target = machine.path("d/" + std::to_string(i) + "." + format);
            const auto ran = test::run_program_captured(
                {"clone", "--from", machine.path("d/" + sources[i].name), "--to", target},
                {{"KORVADISK_HOST", machine.host()}});
            ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
            const auto log = machine.log();
            ASSERT_EQ(log["verified_bytes"], data.size()) << log.dump();
            read_back[i] = log["verify_read_bytes"].get<std::uint64_t>();
            fs::remove_all(target);
        }
        EXPECT_EQ(read_back[0], read_back[1]) << format;
        EXPECT_LE(read_back[1], std::uint64_t{8} << 20) << format;
    }
}

}  // namespace
}  // namespace kd
