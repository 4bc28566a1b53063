#include "platform/emulated/emulated_network.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace kd::emulated {
namespace {

bool separator(char c) {
    return c == '\\' || c == '/';
}

bool same_name(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// The component that starts at `pos`, and where the next one starts.
std::string_view component(std::string_view path, std::size_t& pos) {
    const std::size_t start = pos;
    while (pos < path.size() && !separator(path[pos]))
        ++pos;
    const std::string_view part = path.substr(start, pos - start);
    if (pos < path.size()) ++pos;  // the separator
    return part;
}

}  // namespace

void wait_for_ever() {
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(24));
}

namespace {

// The threads waiting on hosts that never answer, and those asked to stop. Never destroyed, so a
// wait that outlives the machine (or main) finds it.
struct Waits {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::uint32_t> waiting;
    std::set<std::uint32_t> cancelled;
};

Waits& waits() {
    static auto* w = new Waits;
    return *w;
}

}  // namespace

Error wait_until_cancelled() {
    Waits& w = waits();
    const auto me = static_cast<std::uint32_t>(::gettid());
    std::unique_lock lock(w.mutex);
    w.waiting.insert(me);
    w.changed.wait(lock, [&] { return w.cancelled.contains(me); });
    w.cancelled.erase(me);
    w.waiting.erase(me);
    return win32_error(win32::ERROR_OPERATION_ABORTED);
}

Result<void> cancel_network_wait(std::uint32_t thread_id) {
    Waits& w = waits();
    {
        std::lock_guard lock(w.mutex);
        if (!w.waiting.contains(thread_id)) return fail(win32_error(win32::ERROR_NOT_FOUND));
        w.cancelled.insert(thread_id);
    }
    w.changed.notify_all();
    return {};
}

std::optional<UncPath> EmulatedNetwork::parse_unc(std::string_view path) {
    if (path.size() < 3 || !separator(path[0]) || !separator(path[1])) return std::nullopt;
    std::size_t pos = 2;
    if (path[2] == '?' || path[2] == '.') {
        // A device path, unless it is the long form of a UNC path.
        if (path.size() < 8 || !separator(path[3]) || !same_name(path.substr(4, 3), "UNC") ||
            !separator(path[7]) || path[2] != '?')
            return std::nullopt;
        pos = 8;
    }
    UncPath unc;
    unc.server = std::string(component(path, pos));
    unc.share = std::string(component(path, pos));
    while (pos < path.size() && separator(path[pos]))
        ++pos;
    unc.rest = std::string(path.substr(pos));
    return unc;
}

const NetworkHostDescription* EmulatedNetwork::host(std::string_view name) const {
    for (const NetworkHostDescription& h : machine_.network_hosts) {
        if (same_name(h.name, name)) return &h;
    }
    return nullptr;
}

Result<std::string> EmulatedNetwork::resolve(const UncPath& path) const {
    const NetworkHostDescription* h = host(path.server);
    if (!h || path.server.empty()) return fail(win32_error(win32::ERROR_BAD_NETPATH));
    if (!h->answers) return fail(wait_until_cancelled());
    if (path.share.empty()) return fail(win32_error(win32::ERROR_BAD_NETPATH));
    for (const ShareDescription& s : h->shares) {
        if (!same_name(s.name, path.share) || (s.type & 0x0FFFFFFFu) != sys::STYPE_DISKTREE)
            continue;
        if (s.error) return fail(win32_error(*s.error));
        std::string native = s.folder;
        if (!path.rest.empty()) {
            native += '/';
            for (char c : path.rest)
                native += c == '\\' ? '/' : c;
        }
        return native;
    }
    return fail(win32_error(win32::ERROR_BAD_NET_NAME));
}

sys::ShareEnumAnswer EmulatedNetwork::share_enum(const std::string& server) const {
    std::string_view name = server;
    while (!name.empty() && separator(name.front()))
        name.remove_prefix(1);
    const NetworkHostDescription* h = host(name);
    if (!h || name.empty()) return sys::ShareEnumAnswer{win32::ERROR_BAD_NETPATH, {}};
    if (!h->answers) wait_for_ever();
    if (h->enum_status != 0) return sys::ShareEnumAnswer{h->enum_status, {}};
    sys::ShareEnumAnswer answer;
    for (const ShareDescription& s : h->shares)
        answer.shares.push_back(sys::ShareInfo1{s.name, s.type, s.remark});
    return answer;
}

}  // namespace kd::emulated
