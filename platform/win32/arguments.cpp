/*
 * Narrows each wide argument to UTF-8, stopping at argc or at an earlier null pointer.
 */
#include "platform/win32/arguments.h"

#include "platform/win32/utf.h"

namespace kd::sys {

std::vector<std::string> utf8_arguments(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    // A negative argc would otherwise turn into a huge reservation.
    args.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 0);
    for (int i = 0; i < argc && argv[i] != nullptr; ++i)
        args.push_back(win32::narrow(argv[i]));
    return args;
}

}  // namespace kd::sys
