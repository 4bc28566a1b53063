#include "core/diag/trace.h"

#include <fmt/format.h>

#include <mutex>

#include "core/diag/clock_text.h"
#include "core/diag/exe_info.h"
#include "core/diag/version.h"
#include "platform/sys.h"

namespace kd {
namespace {

struct TraceState {
    std::mutex lock;
    sys::OwnedHandle file;
    bool poisoned = false;
};

TraceState& state() {
    // Never destroyed: a line may still come from another thread while the process ends.
    static TraceState* s = new TraceState;
    return *s;
}

thread_local bool holding_lock = false;

class HeldLock {
  public:
    explicit HeldLock(std::mutex& m) : guard_(m) { holding_lock = true; }
    ~HeldLock() { holding_lock = false; }

  private:
    std::lock_guard<std::mutex> guard_;
};

}  // namespace

Result<std::string> start_trace() {
    auto folder = exe_folder();
    if (!folder) return fail(folder.error());
    sys::Host& h = sys::host();
    const std::string name =
        fmt::format("debug.{}-{}.log", utc_file_stamp(h.system_time()), h.process_id());
    const std::string path = join_path(*folder, name);
    auto handle =
        h.create_file(path, sys::GENERIC_WRITE,
                      sys::share_all,
                      sys::CREATE_ALWAYS, sys::FILE_ATTRIBUTE_NORMAL);
    if (!handle) return fail(handle.error());
    {
        HeldLock held(state().lock);
        state().file.reset(*handle);
    }
    trace(fmt::format("{} {} build {}", product_name, package_version, build_date()));
    return path;
}

void trace(std::string_view text) {
    TraceState& s = state();
    HeldLock held(s.lock);
    if (!s.file.valid() || s.poisoned) return;
    std::string line = fmt::format("{}  {}\n", utc_iso_stamp(sys::host().system_time()), text);
    (void)sys::host().write_file(s.file.get(), std::as_bytes(std::span(line.data(), line.size())));
}

bool trace_active() {
    TraceState& s = state();
    if (holding_lock) return s.file.valid() && !s.poisoned;
    HeldLock held(s.lock);
    return s.file.valid() && !s.poisoned;
}

void poison_trace_if_held() {
    // The faulting thread still holds the lock; a flag write is all that is safe here.
    if (holding_lock) state().poisoned = true;
}

}  // namespace kd
