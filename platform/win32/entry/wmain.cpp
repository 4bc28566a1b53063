// The Windows process entry point: wide arguments become UTF-8 texts for the program.
#include "platform/program_entry.h"
#include "platform/win32/arguments.h"
#include "platform/win32/windows_api.h"

int wmain(int argc, wchar_t** argv) {
    // An empty card reader or DVD drive in the drive list must answer "not ready", never raise
    // the system's blocking "No disk" dialog.
    ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS);
    return kd::run_program(kd::sys::utf8_arguments(argc, argv));
}
