// Small text files the program keeps beside its executable (clone log, resume ledger), written
// and read through the platform seam.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace kd {

// Writes `text` to `path`, creating it or replacing what is there.
Result<void> write_text_file(const std::string& path, std::string_view text);

// Writes `text` beside `path` (".new" appended), flushes it to storage and then gives it the name
// `path` in one step, so that `path` always holds a whole earlier version or the new one.
Result<void> replace_text_file(const std::string& path, std::string_view text);

// The whole file, refused with ERROR_FILE_TOO_LARGE (223) beyond `max_bytes`.
Result<std::string> read_text_file(const std::string& path, std::uint64_t max_bytes);

}  // namespace kd
