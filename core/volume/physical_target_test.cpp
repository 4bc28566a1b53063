#include "core/volume/physical_target.h"

#include <gtest/gtest.h>

#include <numeric>

#include "core/win/disk_attributes.h"
#include "platform/byte_order.h"
#include "platform/disk_ioctl.h"
#include "tests/support/described_machine.h"

namespace kd {
namespace {

constexpr std::uint32_t read_write = sys::GENERIC_READ | sys::GENERIC_WRITE;

struct Target {
    // `disk`: more fields of disk 1; `more`: more fields of the machine.
    explicit Target(const std::string& disk = "", const std::string& more = "")
        : machine(R"("disks": [{"number": 1, "image": "b.img")" + disk + "}]" + more) {
        machine.disk("b.img", 512, 64);
        host = machine.start();
        auto writer = open_device(R"(\\.\PhysicalDrive1)", read_write,
                                  sys::FILE_FLAG_NO_BUFFERING | sys::FILE_FLAG_WRITE_THROUGH);
        auto beside = open_device(writer->path(), writer->access(), writer->flags());
        auto attributes = open_device(R"(\\.\PhysicalDrive1)", read_write, 0);
        EXPECT_TRUE(writer && beside && attributes);
        target.emplace(std::move(*writer), std::move(*beside),
                       AttributeGuard(std::move(*attributes)), 512 * 64, 512);
    }
    testing::DescribedMachine machine;
    std::unique_ptr<sys::ScopedHost> host;
    std::optional<PhysicalTarget> target;
};

// Any offset and length, through either handle: the bytes around a piece that is not whole
// sectors stay as they were.
TEST(PhysicalTarget, WritesAndReadsAnyRangeOfTheDisk) {
    Target t;
    ASSERT_TRUE(t.target->takes_write_beside());
    struct Case {
        std::uint64_t offset;
        std::size_t length;
        bool beside;
    };
    for (const Case c : {Case{1024, 4096, false}, Case{1030, 10, true}, Case{1500, 1100, false},
                         Case{512 * 63, 512, true}}) {
        SCOPED_TRACE(c.offset);
        std::vector<std::byte> before(512 * 64);
        ASSERT_TRUE(t.target->read_at(0, before));
        std::vector<std::byte> piece(c.length);
        std::iota(reinterpret_cast<std::uint8_t*>(piece.data()),
                  reinterpret_cast<std::uint8_t*>(piece.data()) + piece.size(),
                  static_cast<std::uint8_t>(c.offset));
        ASSERT_TRUE(c.beside ? t.target->write_beside(c.offset, piece)
                             : t.target->write_at(c.offset, piece));
        std::vector<std::byte> after(512 * 64);
        ASSERT_TRUE(t.target->read_at(0, after));
        std::copy(piece.begin(), piece.end(),
                  before.begin() + static_cast<std::ptrdiff_t>(c.offset));
        EXPECT_EQ(after, before);
        std::vector<std::byte> back(c.length);
        ASSERT_TRUE(t.target->read_at(c.offset, back));
        EXPECT_EQ(back, piece);
    }
    std::vector<std::byte> one(1);
    EXPECT_EQ(t.target->write_at(512 * 64, one).error().code, 0x80070026u);
    EXPECT_EQ(t.target->write_beside(512 * 64, one).error().code, 0x80070026u);
    EXPECT_EQ(t.target->read_at(UINT64_MAX, one).error().code, 0x80070026u);
    EXPECT_TRUE(t.target->finish());
}

TEST(PhysicalTarget, RemembersWhereTheDiskWasFirstFoundOnline) {
    Target t(R"(, "offline": true)");
    ASSERT_TRUE(t.target->check_offline(0));
    EXPECT_EQ(t.target->online_at(), std::nullopt);
    auto other = open_device(R"(\\.\PhysicalDrive1)", read_write, 0);
    ASSERT_TRUE(other);
    ASSERT_TRUE(change_disk_attributes(*other, sys::DISK_ATTRIBUTE_OFFLINE, false));
    ASSERT_TRUE(t.target->check_offline(8 << 20));
    ASSERT_TRUE(change_disk_attributes(*other, sys::DISK_ATTRIBUTE_OFFLINE, true));
    ASSERT_TRUE(t.target->check_offline(16 << 20));
    ASSERT_TRUE(change_disk_attributes(*other, sys::DISK_ATTRIBUTE_OFFLINE, false));
    ASSERT_TRUE(t.target->check_offline(24 << 20));
    EXPECT_EQ(t.target->online_at(), 8u << 20);
}

// Windows taking the disk back by itself during the copy.
TEST(PhysicalTarget, SeesTheDiskComeBackOnlineDuringTheCopy) {
    Target t(R"(, "offline": true)",
             R"(, "faults": {"comes_online": [{"disk": 1, "at_byte": 20480}]})");
    std::vector<std::byte> chunk(8192);
    for (std::uint64_t at = 0; at < 32768; at += chunk.size()) {
        ASSERT_TRUE(t.target->write_at(at, chunk));
        ASSERT_TRUE(t.target->check_offline(at));
    }
    EXPECT_EQ(t.target->online_at(), 16384u);
}

}  // namespace
}  // namespace kd
