/*
 * Holds two independent process-wide values, each behind its own mutex; readers get copies, so no
 * reference outlives a lock.
 */
#include "cli/progress/run_view_state.h"

#include <mutex>

namespace kd {
namespace {

std::mutex endpoints_mutex;
std::optional<EndpointPair> endpoints;
std::mutex start_mutex;
std::optional<RunStart> start;

}  // namespace

void set_shown_endpoints(const std::string& from, const std::string& to) {
    // The strings are copied before the lock is taken, so the lock covers only a move.
    EndpointPair pair{from, to};
    std::lock_guard lock(endpoints_mutex);
    endpoints = std::move(pair);
}

std::optional<EndpointPair> shown_endpoints() {
    std::lock_guard lock(endpoints_mutex);
    return endpoints;
}

void set_run_start(std::optional<RunStart> value) {
    std::lock_guard lock(start_mutex);
    start = std::move(value);
}

std::optional<RunStart> run_start() {
    std::lock_guard lock(start_mutex);
    return start;
}

}  // namespace kd
