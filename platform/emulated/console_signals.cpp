#include "platform/emulated/console_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/emulated/error_texts.h"

namespace kd::emulated {
namespace {

// Bytes on the control pipe: a signal number, or an event raised by the console itself.
constexpr unsigned char raised_event_flag = 0x80;

int control_pipe[2] = {-1, -1};
int resize_pipe[2] = {-1, -1};

// The terminal as found before raw input changed it; read by signal handlers.
struct termios original_terminal {};
volatile sig_atomic_t terminal_changed = 0;

std::mutex handlers_mutex;
std::vector<sys::CtrlHandler> handlers;  // oldest first
bool ignore_ctrl_c = false;

constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGQUIT};
struct sigaction previous_fatal_action[NSIG];

void restore_terminal() {
    if (terminal_changed) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &original_terminal);
        terminal_changed = 0;
    }
}

[[noreturn]] void end_process() {
    restore_terminal();
    ::_exit(control_exit_status);
}

bool make_pipe(int fds[2]) {
    if (::pipe(fds) != 0) return false;
    for (int i = 0; i < 2; ++i) {
        ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
        ::fcntl(fds[i], F_SETFL, ::fcntl(fds[i], F_GETFL) | O_NONBLOCK);
    }
    return true;
}

void notify(int fd, unsigned char value) {
    const int saved = errno;
    [[maybe_unused]] ssize_t n = ::write(fd, &value, 1);
    errno = saved;
}

void on_control_signal(int sig) {
    notify(control_pipe[1], static_cast<unsigned char>(sig));
}
void on_resize_signal(int) {
    notify(resize_pipe[1], 1);
}

void on_fatal_signal(int sig, siginfo_t* info, void* context) {
    restore_terminal();
    const struct sigaction& previous = previous_fatal_action[sig];
    if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction) {
        previous.sa_sigaction(sig, info, context);
        return;
    }
    if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler != SIG_DFL) {
        if (previous.sa_handler != SIG_IGN) previous.sa_handler(sig);
        return;
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void install(int sig, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(sig, &action, nullptr);
}

std::uint32_t event_for(unsigned char value) {
    if (value & raised_event_flag) return value & ~raised_event_flag;
    switch (value) {
        case SIGHUP:
            return sys::CTRL_CLOSE_EVENT;
        case SIGTERM:
            return sys::CTRL_SHUTDOWN_EVENT;
        default:
            return sys::CTRL_C_EVENT;
    }
}

// What the system does with one event, on the event's own thread.
void deliver(std::uint32_t event) {
    std::vector<sys::CtrlHandler> current;
    {
        std::lock_guard lock(handlers_mutex);
        if (event == sys::CTRL_C_EVENT && ignore_ctrl_c) return;
        current = handlers;
    }
    bool handled = false;
    for (auto it = current.rbegin(); it != current.rend() && !handled; ++it)
        handled = (*it)(event);
    const bool ends_session = event == sys::CTRL_CLOSE_EVENT || event == sys::CTRL_LOGOFF_EVENT ||
                              event == sys::CTRL_SHUTDOWN_EVENT;
    if (!handled || ends_session) end_process();
}

void dispatch_loop() {
    for (;;) {
        unsigned char value = 0;
        const ssize_t n = ::read(control_pipe[0], &value, 1);
        if (n == 1) {
            std::thread(deliver, event_for(value)).detach();
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd wait {
                control_pipe[0], POLLIN, 0
            };
            ::poll(&wait, 1, -1);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return;  // the pipe is gone
    }
}

// Once: control signals go through the pipe to a dispatching thread.
bool route_control_signals() {
    static const bool routed = [] {
        if (!make_pipe(control_pipe)) return false;
        std::thread(dispatch_loop).detach();
        install(SIGINT, on_control_signal);
        install(SIGHUP, on_control_signal);
        install(SIGTERM, on_control_signal);
        return true;
    }();
    return routed;
}

// Once: the terminal is put back at exit and before a fatal signal takes the process down.
void guard_terminal() {
    static const bool guarded = [] {
        std::atexit(restore_terminal);
        std::at_quick_exit(restore_terminal);
        for (int sig : fatal_signals) {
            struct sigaction action {};
            action.sa_sigaction = on_fatal_signal;
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_SIGINFO | SA_ONSTACK;
            ::sigaction(sig, &action, &previous_fatal_action[sig]);
        }
        return true;
    }();
    (void)guarded;
}

}  // namespace

Result<void> set_console_ctrl_handler(sys::CtrlHandler handler, bool add) {
    {
        std::lock_guard lock(handlers_mutex);
        if (!handler) {
            ignore_ctrl_c = add;
            return {};
        }
        if (add) {
            handlers.push_back(handler);
        } else {
            auto it = std::find(handlers.rbegin(), handlers.rend(), handler);
            if (it == handlers.rend()) return fail(win32_error(win32::ERROR_INVALID_PARAMETER));
            handlers.erase(std::next(it).base());
        }
    }
    if (add && !route_control_signals()) return fail(win32_error(win32::ERROR_NO_SYSTEM_RESOURCES));
    return {};
}

void raise_console_event(std::uint32_t event) {
    if (!route_control_signals()) return;
    notify(control_pipe[1], static_cast<unsigned char>(raised_event_flag | event));
}

void deliver_console_event(std::uint32_t event) {
    std::thread(deliver, event).join();
}

int watch_window_size() {
    static const int fd = [] {
        if (!make_pipe(resize_pipe)) return -1;
        install(SIGWINCH, on_resize_signal);
        return resize_pipe[0];
    }();
    return fd;
}

bool take_window_size_change() {
    if (resize_pipe[0] < 0) return false;
    bool any = false;
    unsigned char buffer[64];
    while (::read(resize_pipe[0], buffer, sizeof buffer) > 0)
        any = true;
    return any;
}

Result<void> apply_input_mode(std::uint32_t mode) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    static bool have_original = false;
    if (!have_original) {
        if (::tcgetattr(STDIN_FILENO, &original_terminal) != 0)
            return fail(win32_error(win32_from_errno(errno)));
        have_original = true;
    }
    struct termios wanted = original_terminal;
    if (!(mode & sys::ENABLE_LINE_INPUT)) {
        wanted.c_lflag &= ~static_cast<tcflag_t>(ICANON | IEXTEN);
        wanted.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR);
        wanted.c_cc[VMIN] = 1;
        wanted.c_cc[VTIME] = 0;
        // A console has no suspend or quit key.
        wanted.c_cc[VSUSP] = _POSIX_VDISABLE;
        wanted.c_cc[VQUIT] = _POSIX_VDISABLE;
    }
    if (!(mode & sys::ENABLE_ECHO_INPUT)) wanted.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    if (!(mode & sys::ENABLE_PROCESSED_INPUT)) wanted.c_lflag &= ~static_cast<tcflag_t>(ISIG);

    const std::uint32_t cooked =
        sys::ENABLE_LINE_INPUT | sys::ENABLE_ECHO_INPUT | sys::ENABLE_PROCESSED_INPUT;
    const bool as_found = (mode & cooked) == cooked;
    if (!as_found) {
        guard_terminal();
        route_control_signals();  // Ctrl+C must not end the process with the terminal raw
    }
    if (::tcsetattr(STDIN_FILENO, TCSANOW, as_found ? &original_terminal : &wanted) != 0)
        return fail(win32_error(win32_from_errno(errno)));
    terminal_changed = as_found ? 0 : 1;
    return {};
}

}  // namespace kd::emulated
