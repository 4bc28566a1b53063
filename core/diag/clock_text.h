// Time texts used in traces, logs and on screen.
#pragma once

#include <cstdint>
#include <string>

#include "platform/sys.h"

namespace kd {

// "HH:MM:SS", local time now.
std::string local_clock();
// "YYYY-MM-DD HH:MM:SS", local time now.
std::string local_stamp();
// "YYYY-MM-DDTHH:MM:SS.mmmZ" of a UTC time.
std::string utc_iso_stamp(const sys::SystemTime& t);
// The same with colons, hyphens and full stops removed and T made a hyphen:
// "YYYYMMDD-HHMMSSmmmZ".
std::string utc_file_stamp(const sys::SystemTime& t);
// A FILETIME (100 ns since 1601-01-01 UTC) as a UTC calendar time.
sys::SystemTime filetime_to_utc(std::int64_t filetime);
// "YYYY-MM-DD HH:MM UTC"
std::string utc_minute_text(const sys::SystemTime& t);

}  // namespace kd
