/*
 * Turns a fault into a report on the screen and in a file, then ends the process. Faults raised
 * through the fault handler, through std::terminate and through the platform's crash filter all
 * meet in report_crash. An atomic flag lets one caller through; that caller resets the screen,
 * writes the file, runs the handler that was replaced at installation and exits.
 */
#include "cli/startup/crash_report.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <thread>

#include "cli/console/screen.h"
#include "cli/startup/exit_status.h"
#include "cli/startup/std_streams.h"
#include "core/diag/exe_info.h"
#include "core/diag/fault.h"
#include "core/diag/version.h"
#include "platform/sys.h"

namespace kd {
namespace {

// Starts with a usable handler, so report_crash can call it even if install_crash_report has not
// run.
FaultHandler previous_handler = &standard_fault_message;
std::atomic<bool> reporting{false};

void on_fault(const std::string& description) { report_crash(description); }

[[noreturn]] void on_terminate() {
    std::string what = "std::terminate was called";
    // Terminate can also be reached with no exception in flight; the pointer is then null and the
    // default text stays.
    if (std::exception_ptr e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            what = fmt::format("uncaught exception: {}", ex.what());
        } catch (...) {
            what = "uncaught exception of an unknown type";
        }
    }
    report_crash(fmt::format("<runtime>: {}", what));
}

// Writes the report file; returns its path when it was written.
std::optional<std::string> write_report_file(const std::string& report) {
    auto folder = exe_folder();
    if (!folder) return std::nullopt;
    const std::string path = join_path(*folder, "Korvadisk-crash.txt");
    sys::Host& h = sys::host();
    // CREATE_ALWAYS replaces the report of an earlier crash, so the file holds the latest one.
    auto file = h.create_file(path, sys::GENERIC_WRITE, sys::FILE_SHARE_READ, sys::CREATE_ALWAYS,
                              sys::FILE_ATTRIBUTE_NORMAL);
    if (!file) return std::nullopt;
    sys::OwnedHandle owner(*file);
    auto written = h.write_file(owner.get(), std::as_bytes(std::span(report.data(), report.size())));
    // A short write counts as a failure, so the operator is not sent to a truncated report.
    if (!written || *written != report.size()) return std::nullopt;
    return path;
}

}  // namespace

void install_crash_report() {
    previous_handler = set_fault_handler(&on_fault);
    std::set_terminate(&on_terminate);
}

void hook_platform_faults() { sys::host().install_crash_filter(&on_fault); }

void report_crash(const std::string& description) {
    // A second fault (another thread, or one inside the report) waits for the first report.
    if (reporting.exchange(true)) {
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    mark_console_reset();
    // Resets the scroll region, shows the cursor and clears the colours, so the text below prints
    // normally after a full-screen view.
    write_raw(sys::StdHandle::Output, "\x1b[r\x1b[?25h\x1b[0m\r\n");

    const std::string report =
        fmt::format("{} {} (build {})\n{}\n", product_name, package_version, build_date(), description);
    const std::optional<std::string> path = write_report_file(report);

    previous_handler(description);

    say("");
    say("Korvadisk stopped unexpectedly. This is a bug - please report it.");
    say(path ? fmt::format("The details above were also written to {}", *path)
             : std::string("The details above could not be written to a file."));
    // Both ends must be consoles, or a redirected or scripted run would block here.
    if (is_console(sys::StdHandle::Input) && is_console(sys::StdHandle::Output)) {
        say("Press Enter to close.");
        wait_for_line();
    }
    // _Exit skips static destructors and atexit handlers, which could fail or hang in a process
    // that is already broken.
    std::_Exit(exit_status::internal_fault);
}

void raise_injected_fault(const std::string& where) {
    if (where == "thread") {
        std::thread worker([] { internal_fault(KD_HERE, "fault injected on a worker thread"); });
        worker.join();
    }
    internal_fault(KD_HERE, "fault injected on the main thread");
}

}  // namespace kd
