/*
 * Drives the control handler directly with short holds and measures how long it keeps its caller.
 * The handler talks to the rest of the program through the process-wide cancel and may-exit flags,
 * so the fixture clears both around each test.
 */
#include "cli/console/control_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cli/console/console_flags.h"
#include "platform/sys.h"
#include "tests/support/test_console_host.h"

namespace kd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ControlHandlerTest : public ::testing::Test {
  protected:
    // A may-exit flag left set by another test would end a hold at once and fail the timing
    // checks.
    ControlHandlerTest() {
        set_cancel_requested(false);
        set_may_exit(false);
    }
    ~ControlHandlerTest() override {
        set_cancel_requested(false);
        set_may_exit(false);
    }
    // How long the handler took for an event, and that it reported the event handled.
    static std::chrono::milliseconds timed(std::uint32_t event, ControlHold hold) {
        const auto start = Clock::now();
        EXPECT_TRUE(handle_control_event(event, hold));
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    }
};

TEST_F(ControlHandlerTest, CtrlCAndBreakReturnAtOnce) {
    for (std::uint32_t event : {sys::CTRL_C_EVENT, sys::CTRL_BREAK_EVENT}) {
        set_cancel_requested(false);
        // The limit is far above the bound, so an event that held by mistake would take five
        // seconds and fail.
        EXPECT_LT(timed(event, {5000ms, 5ms}), 1000ms) << event;
        EXPECT_TRUE(cancel_requested());
    }
}

TEST_F(ControlHandlerTest, CloseLogoffAndShutdownHoldUntilTheLimit) {
    for (std::uint32_t event :
         {sys::CTRL_CLOSE_EVENT, sys::CTRL_LOGOFF_EVENT, sys::CTRL_SHUTDOWN_EVENT}) {
        set_cancel_requested(false);
        // Nothing sets may-exit here, so only the limit ends the hold. The test's clock starts
        // before the handler's own, so the measured time cannot fall below 300 ms.
        EXPECT_GE(timed(event, {300ms, 5ms}), 300ms) << event;
        EXPECT_TRUE(cancel_requested());
    }
}

TEST_F(ControlHandlerTest, HoldEndsWhenTheMainRoutineMayExit) {
    std::atomic<bool> allowed{false};
    std::thread main_routine([&] {
        std::this_thread::sleep_for(50ms);
        // Set before may-exit, so a handler that leaves because of that flag is sure to find this
        // one true.
        allowed = true;
        set_may_exit();
    });
    const auto took = timed(sys::CTRL_CLOSE_EVENT, {5000ms, 5ms});
    // The handler waited for the main routine (however the threads were scheduled) and ended
    // well before the limit.
    EXPECT_TRUE(allowed);
    // Joined before the test ends, since destroying a thread that is still joinable terminates the
    // process.
    main_routine.join();
    EXPECT_LT(took, 2500ms);
}

TEST_F(ControlHandlerTest, InstallRegistersTheHandler) {
    test::ScopedTestConsole console(80, 25);
    ASSERT_TRUE(install_control_handler());
    const auto calls = console->ctrl_handler_calls();
    // An assertion that stops the test, because the next lines index the first call.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, &console_control_handler);
    EXPECT_TRUE(calls[0].second);
}

}  // namespace
}  // namespace kd
