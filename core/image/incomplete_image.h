// The incomplete-image rule: an image whose index was not written does not open, and a run that
// ends before `finish` succeeded says so and leaves the file in place.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace kd {

// Armed with the target path once one of the program's own writers has created the target;
// disarmed by a successful `finish`. Nothing is ever deleted.
class IncompleteImageNotice {
  public:
    void arm(std::string path) { path_ = std::move(path); }
    void disarm() { path_.reset(); }
    bool armed() const { return path_.has_value(); }
    // The four lines to print when the run ends while armed (empty when disarmed).
    std::vector<std::string> lines() const;

  private:
    std::optional<std::string> path_;
};

// The two lines printed when `finish` itself fails.
std::vector<std::string> finish_failed_lines(const Error& error);

}  // namespace kd
