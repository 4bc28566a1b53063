// The texts the browser shows when a probe fails: no answer within the deadline, or an error,
// with advice when an elevated session may lack the credentials for a share.
#pragma once

#include <optional>
#include <string>

#include "platform/result.h"

namespace kd {

// "{path} did not answer within 6s." and the elevation hint.
std::string timeout_message(const std::string& path);
// "{path}: {error text} (error {n})." and, for an access refusal, the elevation hint.
std::string error_message(const std::string& path, const Error& error);
// Why an elevated session may be refused a share that opens in Explorer, and the command that
// stores a credential for the path's server ("server" when the path names none). Starts with a
// space.
std::string elevation_hint(const std::string& path);
// For a path on a drive letter this session does not have: that a drive mapped in the
// non-elevated session is not seen here, and to use the \\server\share form. Starts with a
// space.
std::optional<std::string> missing_drive_advice(const std::string& path);

}  // namespace kd
