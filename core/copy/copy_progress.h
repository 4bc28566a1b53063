// How the copy engine reports its running byte counts; the console's progress display implements it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kd {

class CopyProgress {
  public:
    virtual ~CopyProgress() = default;
    // `stage` is "write", "delta", "live" or "verify"; `written` is given only by the whole copy
    // of an image source, with the bytes actually written.
    virtual void update(std::string_view stage, std::uint64_t done, std::uint64_t total,
                        std::optional<std::uint64_t> written) = 0;
};

}  // namespace kd
