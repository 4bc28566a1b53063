// Whether two paths name one file, asked of the file system (volume serial number and file
// index), so that a drive letter, a volume name, a mount point or a different case cannot hide
// that they are the same.
#pragma once

#include <string>

#include "platform/result.h"

namespace kd {

// Fails when either path cannot be opened for its metadata.
Result<bool> same_file(const std::string& a, const std::string& b);

}  // namespace kd
