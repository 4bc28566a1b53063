#include "core/win/disk_length.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/disk_ioctl.h"
#include "tests/support/described_machine.h"

namespace kd {
namespace {

TEST(DiskLength, IsWhatTheEmulatedDiskReports) {
    testing::DescribedMachine machine(R"("disks": [
        {"number": 1, "image": "d1.img"},
        {"number": 2, "image": "d2.img", "logical_sector": 4096},
        {"number": 3, "image": "d3.img", "unanswered": ["length"]}])");
    machine.disk("d1.img", 512, 2048);
    machine.disk("d2.img", 4096, 300);
    machine.disk("d3.img", 512, 64);
    auto host = machine.start();
    const std::pair<const char*, std::uint64_t> cases[] = {{"\\\\.\\PhysicalDrive1", 1048576},
                                                           {"\\\\.\\PhysicalDrive2", 1228800},
                                                           {"\\\\.\\PhysicalDrive3", 0}};
    for (auto [path, expected] : cases) {
        auto device = open_device(path, sys::FILE_GENERIC_READ, 0);
        ASSERT_TRUE(device) << path;
        EXPECT_EQ(disk_length(*device), expected) << path;
    }
    // Without read access the control code is refused, which reads as "not reported".
    auto metadata_only = open_device("\\\\.\\PhysicalDrive1", 0, 0);
    ASSERT_TRUE(metadata_only);
    EXPECT_EQ(disk_length(*metadata_only), 0u);
}

// A device answering IOCTL_DISK_GET_LENGTH_INFO with given bytes, or failing.
class LengthAnswerHost : public sys::Host {
  public:
    explicit LengthAnswerHost(std::optional<std::vector<std::byte>> answer)
        : answer_(std::move(answer)) {}
    Result<sys::Handle> create_file(const std::string&, std::uint32_t, std::uint32_t, std::uint32_t,
                                    std::uint32_t) override {
        return sys::Handle{0x40};
    }
    Result<sys::IoControlReply> device_io_control(sys::Handle, std::uint32_t code,
                                                  std::span<const std::byte>,
                                                  std::uint32_t capacity) override {
        EXPECT_EQ(code, sys::IOCTL_DISK_GET_LENGTH_INFO);
        EXPECT_EQ(capacity, 8u);
        if (!answer_) return fail(win32_error(win32::ERROR_INVALID_FUNCTION));
        return sys::IoControlReply{*answer_, false};
    }

  private:
    std::optional<std::vector<std::byte>> answer_;
};

std::vector<std::byte> le64(std::uint64_t v) {
    std::vector<std::byte> b(8);
    for (int i = 0; i < 8; ++i)
        b[i] = static_cast<std::byte>(v >> (8 * i));
    return b;
}

TEST(DiskLength, UnusableAnswersGiveZero) {
    const std::pair<std::optional<std::vector<std::byte>>, std::uint64_t> cases[] = {
        {le64(0x7FFFFFFFFFFFFE00ull), 0x7FFFFFFFFFFFFE00ull},
        {le64(~std::uint64_t{0}), 0},  // negative
        {le64(1ull << 63), 0},         // negative
        {std::vector<std::byte>(4), 0},
        {std::nullopt, 0},
    };
    for (const auto& [answer, expected] : cases) {
        sys::ScopedHost scope(std::make_unique<LengthAnswerHost>(answer));
        auto device = open_device("\\\\.\\PhysicalDrive1", sys::FILE_GENERIC_READ, 0);
        ASSERT_TRUE(device);
        EXPECT_EQ(disk_length(*device), expected);
    }
}

}  // namespace
}  // namespace kd
