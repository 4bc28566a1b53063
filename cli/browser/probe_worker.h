// Asking on a worker thread with a deadline: the worker sends its answer over a channel, the
// console thread waits on the channel until the deadline and otherwise abandons the worker (it
// is never joined; whatever it sends later is dropped with the channel).
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "cli/browser/probe_wait.h"
#include "core/diag/trace.h"
#include "platform/sys.h"

namespace kd {

// Runs `operation` on a new thread and returns its answer, or nothing when `deadline` passes
// first; the abandoned thread's pending file call is then cancelled (CancelSynchronousIo), so it
// ends instead of waiting on the network for as long as the process lives. `subject` names the
// question in the debug trace ("probe: {subject}" and then "probe: {subject} -> answered" or
// "-> TIMED OUT"). When the answer takes longer than a moment, the wait for `place` (see
// waited_place) is announced.
template <class Operation>
auto ask_with_deadline(const std::string& subject, Operation operation,
                       std::chrono::milliseconds deadline, const std::string& place = {})
    -> std::optional<decltype(operation())> {
    using Answer = decltype(operation());
    struct Channel {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<Answer> answer;
        std::optional<std::uint32_t> worker;  // the thread asking, once it has started
    };
    trace(fmt::format("probe: {}", subject));
    auto channel = std::make_shared<Channel>();
    try {
        std::thread([channel, operation = std::move(operation)]() mutable {
            {
                std::lock_guard lock(channel->mutex);
                channel->worker = sys::host().current_thread_id();
            }
            Answer answer = operation();
            {
                std::lock_guard lock(channel->mutex);
                channel->answer = std::move(answer);
            }
            channel->ready.notify_one();
        }).detach();
    } catch (const std::system_error&) {
        // No thread to ask on: the question goes unanswered.
        trace(fmt::format("probe: {} -> TIMED OUT", subject));
        return std::nullopt;
    }
    const auto until = std::chrono::steady_clock::now() + deadline;
    const auto announce_at = std::chrono::steady_clock::now() + probe_wait_announced_after;
    std::unique_lock lock(channel->mutex);
    const auto has_answer = [&] { return channel->answer.has_value(); };
    bool answered = channel->ready.wait_until(lock, std::min(until, announce_at), has_answer);
    if (!answered && announce_at < until) {
        lock.unlock();
        announce_probe_wait(place);
        lock.lock();
        answered = channel->ready.wait_until(lock, until, has_answer);
    }
    trace(fmt::format("probe: {} -> {}", subject, answered ? "answered" : "TIMED OUT"));
    if (!answered) {
        // The call may not have begun yet, or may not be cancellable: either way the thread is
        // abandoned, and its answer dropped with the channel.
        if (channel->worker) (void)sys::host().cancel_synchronous_io(*channel->worker);
        return std::nullopt;
    }
    return std::move(channel->answer);
}

}  // namespace kd
