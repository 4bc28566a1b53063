// The one place that includes the Windows headers. Everything else of the tree sees the
// platform only through platform/sys.h.
#pragma once

// The seam names its constants as Windows does (GENERIC_READ, CP_UTF8, ERROR_FILE_NOT_FOUND,
// ...), and <windows.h> defines those names as macros. The seam's headers must therefore be
// read first; after this header, win32 code uses the Windows macros, never the seam's names.
#include "platform/result.h"
#include "platform/sys.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

#include <windows.h>
// COM (CoCreateGuid), which the lean <windows.h> leaves out.
#include <objbase.h>
// The virtual disk service (virtdisk).
#include <virtdisk.h>
