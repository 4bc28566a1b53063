// Control events on the emulated machine reach the program's control handler the way the
// console delivers them: a real SIGINT, and the Ctrl+C a machine description raises after a
// number of large transfers.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "cli/console/console_flags.h"
#include "cli/console/control_handler.h"
#include "platform/sys.h"
#include "tests/support/described_machine.h"

namespace kd {
namespace {

using namespace std::chrono_literals;

// The program's handler, registered for the test's scope.
class InstalledHandler {
  public:
    InstalledHandler() {
        set_cancel_requested(false);
        EXPECT_TRUE(install_control_handler());
    }
    ~InstalledHandler() {
        (void)sys::host().set_console_ctrl_handler(&console_control_handler, false);
        set_cancel_requested(false);
    }
};

TEST(EmulatedControlEvents, ASigintReachesTheControlHandler) {
    testing::DescribedMachine machine("");
    auto host = machine.start();
    InstalledHandler handler;
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!cancel_requested() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(cancel_requested());
}

TEST(EmulatedControlEvents, CtrlCAfterTheDescribedNumberOfLargeTransfers) {
    testing::DescribedMachine machine(
        R"("faults": {"ctrl_c": {"after_transfers": 2, "on": "write"}})");
    auto host = machine.start();
    InstalledHandler handler;
    auto file =
        sys::host().create_file((machine.folder() / "target.img").string(),
                                sys::GENERIC_READ | sys::GENERIC_WRITE, 0, sys::CREATE_NEW, 0);
    ASSERT_TRUE(file);
    const std::vector<std::byte> chunk(8 << 20);
    const std::vector<std::byte> small(4096);
    ASSERT_TRUE(sys::host().write_file_at(*file, 0, chunk));
    ASSERT_TRUE(sys::host().write_file_at(*file, 0, small));  // too small to count
    std::vector<std::byte> back(8 << 20);
    ASSERT_TRUE(sys::host().read_file_at(*file, 0, back));  // reads do not count here
    EXPECT_FALSE(cancel_requested());
    ASSERT_TRUE(sys::host().write_file_at(*file, 8 << 20, chunk));
    // The transfer that completed the count returned after the handler had run.
    EXPECT_TRUE(cancel_requested());
    set_cancel_requested(false);
    ASSERT_TRUE(sys::host().write_file_at(*file, 16 << 20, chunk));
    EXPECT_FALSE(cancel_requested()) << "once";
    sys::host().close_handle(*file);
}

}  // namespace
}  // namespace kd
