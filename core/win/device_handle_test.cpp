/*
 * Tests the growth of the query buffer and what a handle remembers, with a fake host in place of
 * the system. The fake records the capacity of each request, so a case can check the whole series
 * of attempts, not just the outcome. ScopedHost has to be in place before open_device, since both
 * opening and querying go through the installed host.
 */
#include "core/win/device_handle.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace kd {
namespace {

// A device whose answer needs `needed` bytes; it fails smaller buffers with `too_small`
// (a Win32 code, or 0 to answer ERROR_MORE_DATA with a full buffer as Windows may).
class SizedAnswerHost : public sys::Host {
  public:
    SizedAnswerHost(std::uint32_t needed, std::uint32_t too_small)
        : needed_(needed), too_small_(too_small) {}
    std::vector<std::uint32_t> capacities;
    std::vector<std::byte> last_input;

    Result<sys::Handle> create_file(const std::string&, std::uint32_t, std::uint32_t, std::uint32_t,
                                    std::uint32_t) override {
        // Any open succeeds with the same made-up handle, as no test here tells devices apart.
        return sys::Handle{0x40};
    }
    Result<sys::IoControlReply> device_io_control(sys::Handle, std::uint32_t,
                                                  std::span<const std::byte> input,
                                                  std::uint32_t capacity) override {
        capacities.push_back(capacity);
        last_input.assign(input.begin(), input.end());
        // Enough room gives exactly the needed bytes, not the full capacity, so the size of the
        // result can be compared with needed.
        if (capacity >= needed_) return sys::IoControlReply{std::vector<std::byte>(needed_), false};
        // The call succeeds, yet the flag marks the answer as incomplete; query_device must treat
        // this like a too-small error.
        if (too_small_ == 0) return sys::IoControlReply{std::vector<std::byte>(capacity), true};
        return fail(win32_error(too_small_));
    }

  private:
    std::uint32_t needed_;
    std::uint32_t too_small_;
};

// One device behavior, the starting size, and the capacities query_device should ask for in order.
struct QueryCase {
    const char* what;
    std::uint32_t needed;
    std::uint32_t too_small;
    std::uint32_t initial;
    std::vector<std::uint32_t> capacities;
    std::optional<std::uint32_t> error;  // HRESULT of the failure, if it fails
};

TEST(QueryDevice, DoublesTheBufferUpToOneMebibyte) {
    // Codes 122 and 234 are ERROR_INSUFFICIENT_BUFFER and ERROR_MORE_DATA, which call for a larger
    // buffer; code 1 is neither, so it ends after one request. The last two growing cases differ
    // by one byte: 1048576 fits at the cap, 1048577 does not, and the device's own error
    // 0x8007007A (122 is 0x7A) comes back.
    const QueryCase cases[] = {
        {"fits at once", 100, 122, 256, {256}, std::nullopt},
        {"insufficient buffer", 1000, 122, 256, {256, 512, 1024}, std::nullopt},
        {"more data", 5000, 234, 4096, {4096, 8192}, std::nullopt},
        {"partial answer with more data", 300, 0, 256, {256, 512}, std::nullopt},
        {"reaches the cap", 1u << 20, 122, 300000, {300000, 600000, 1u << 20}, std::nullopt},
        {"never enough", (1u << 20) + 1, 122, 262144, {262144, 524288, 1u << 20}, 0x8007007A},
        {"other errors end at once", 1000, 1, 256, {256}, 0x80070001},
    };
    for (const QueryCase& c : cases) {
        auto host = std::make_unique<SizedAnswerHost>(c.needed, c.too_small);
        // Taken before the move: scope then owns the host, and this pointer stays usable while
        // scope lives.
        auto* h = host.get();
        sys::ScopedHost scope(std::move(host));
        auto device = open_device("\\\\.\\PhysicalDrive0", 0, 0);
        ASSERT_TRUE(device);
        const std::byte query[12] = {std::byte{6}};
        auto answer = query_device(*device, 0x2D1400, query, c.initial);
        EXPECT_EQ(h->capacities, c.capacities) << c.what;
        // The fake keeps the input of its latest request, so this shows that a retry still passes
        // the query along.
        EXPECT_EQ(h->last_input.size(), 12u) << c.what;
        // The ASSERT checks come first because reading the error of a success, or the value of a
        // failure, would be invalid.
        if (c.error) {
            ASSERT_FALSE(answer) << c.what;
            EXPECT_EQ(answer.error().code, *c.error) << c.what;
        } else {
            ASSERT_TRUE(answer) << c.what;
            EXPECT_EQ(answer->size(), c.needed) << c.what;
        }
    }
}

TEST(OpenDevice, RemembersHowItWasOpened) {
    sys::ScopedHost scope(std::make_unique<SizedAnswerHost>(0, 0));
    auto device = open_device("\\\\.\\PhysicalDrive3", sys::FILE_GENERIC_READ,
                              sys::FILE_FLAG_NO_BUFFERING | sys::FILE_FLAG_WRITE_THROUGH);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->path(), "\\\\.\\PhysicalDrive3");
    EXPECT_EQ(device->access(), sys::FILE_GENERIC_READ);
    // Derived from the no-buffering bit alone, although a second flag is set beside it.
    EXPECT_TRUE(device->unbuffered());
    EXPECT_EQ(device->reconnects(), 0u);
}

}  // namespace
}  // namespace kd
