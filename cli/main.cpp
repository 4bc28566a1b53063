// The executable's entry point: hands the UTF-8 arguments to the program.
#include <string>
#include <vector>

#include "cli/program.h"

#ifdef _WIN32
#include "platform/win32/arguments.h"
int wmain(int argc, wchar_t** argv) { return kd::run_program(kd::sys::utf8_arguments(argc, argv)); }
#else
int main(int argc, char** argv) { return kd::run_program(std::vector<std::string>(argv, argv + argc)); }
#endif
