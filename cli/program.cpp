#include "cli/program.h"

namespace kd {

int run_program(const std::vector<std::string>&) { return 0; }

}  // namespace kd
