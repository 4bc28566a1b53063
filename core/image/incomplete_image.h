// The incomplete-image rule: an image keeps its partial name until the run has finished and
// checked it, and a run that ends before then says so and leaves the file under that name.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace kd {

// Armed with the partial path once the target was created; disarmed once the image has its
// final name.
class IncompleteImageNotice {
  public:
    void arm(std::string path) { path_ = std::move(path); }
    void disarm() { path_.reset(); }
    bool armed() const { return path_.has_value(); }
    // The lines to print when the run ends while armed (empty when disarmed); `resumable`: a
    // resume ledger of the run stands, whose command is said next.
    std::vector<std::string> lines(bool resumable = false) const;

  private:
    std::optional<std::string> path_;
};

// The two lines printed when `finish` itself fails; an image without an index (raw) failed to
// make its data durable.
std::vector<std::string> finish_failed_lines(const Error& error, bool has_index = true);

}  // namespace kd
