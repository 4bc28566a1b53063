// How a clone run's outcome code reads for the operator and which exit status it carries.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kd {

// The exit status of an outcome code; nothing for a code the clone command never ends with.
std::optional<int> outcome_status(std::string_view code);
// The summary's headline for an outcome that ended with `status`.
std::string outcome_headline(std::string_view code, int status);
// The summary's result line: a sentence for the expected endings, else the code in words.
std::string outcome_result_line(std::string_view code);

}  // namespace kd
