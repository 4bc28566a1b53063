/*
 * Hands the description of a broken assumption to the installed handler and then aborts, even when
 * that handler returns.
 */
#include "core/diag/fault.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "core/diag/trace.h"
#include "platform/sys.h"

namespace kd {
namespace {

// Called without a null check, so a null handler must not be installed.
std::atomic<FaultHandler> current_handler{&standard_fault_message};

}  // namespace

FaultHandler set_fault_handler(FaultHandler handler) {
    return current_handler.exchange(handler);
}

void standard_fault_message(const std::string& description) {
    std::ostringstream id;
    id << std::this_thread::get_id();
    const std::string text =
        fmt::format("thread {} hit an internal fault at {}\n", id.str(), description);
    sys::Host& h = sys::host();
    (void)h.write_text(h.std_handle(sys::StdHandle::Error), text);
}

void internal_fault(std::string_view location, std::string_view message) {
    // Comes before the handler, so that trace_active answers false there if this thread faulted
    // while writing a line.
    poison_trace_if_held();
    current_handler.load()(fmt::format("{}: {}", location, message));
    std::abort();  // a handler that returns leaves nothing sensible to do
}

}  // namespace kd
