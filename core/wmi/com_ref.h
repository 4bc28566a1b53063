// Owns one WMI/COM object of the active host and releases it.
#pragma once

#include <utility>

#include "platform/sys.h"

namespace kd {

class ComRef {
  public:
    ComRef() = default;
    explicit ComRef(sys::ComObject o) : object_(o), held_(true) {}
    ~ComRef() { reset(); }
    ComRef(ComRef&& o) noexcept : object_(o.object_), held_(std::exchange(o.held_, false)) {}
    ComRef& operator=(ComRef&& o) noexcept {
        if (this != &o) {
            reset();
            object_ = o.object_;
            held_ = std::exchange(o.held_, false);
        }
        return *this;
    }
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;

    sys::ComObject get() const { return object_; }
    explicit operator bool() const { return held_; }
    void reset() {
        if (held_) sys::host().wmi().release(object_);
        held_ = false;
    }

  private:
    sys::ComObject object_ = 0;
    bool held_ = false;
};

}  // namespace kd
