#include "cli/browser/probe_messages.h"

#include <fmt/format.h>

#include "cli/browser/probe.h"
#include "platform/sys.h"

namespace kd {
namespace {

// Refusals that a credential stored for the server can cure.
bool access_refusal(const Error& error) {
    if ((error.code & 0xFFFF0000u) != 0x80070000u) return false;
    const std::uint32_t code = error.win32_code();
    return code == win32::ERROR_ACCESS_DENIED || code == win32::ERROR_NETWORK_ACCESS_DENIED ||
           code == 1326;  // ERROR_LOGON_FAILURE
}

// The server of a "\\server\..." path, or nothing.
std::string server_of(const std::string& path) {
    if (!path.starts_with("\\\\")) return {};
    const std::size_t end = path.find('\\', 2);
    return path.substr(2, end == std::string::npos ? std::string::npos : end - 2);
}

}  // namespace

std::optional<std::string> missing_drive_advice(const std::string& path) {
    if (path.size() < 2 || path[1] != ':') return std::nullopt;
    const char letter = static_cast<char>(path[0] & ~0x20);  // upper case
    if (letter < 'A' || letter > 'Z') return std::nullopt;
    // No drive at all means the answer is unknown, not that this one is missing.
    const std::uint32_t drives = sys::host().logical_drives();
    if (drives == 0 || (drives & (1u << (letter - 'A')))) return std::nullopt;
    return fmt::format(
        " There is no drive {}: in this session. A drive mapped in Explorer belongs to the "
        "non-elevated session and is not seen by this elevated program: give the path as "
        "\\\\server\\share\\... instead.",
        letter);
}

std::string elevation_hint(const std::string& path) {
    std::string server = server_of(path);
    if (server.empty()) server = "server";
    return fmt::format(
        " This runs elevated, and an elevated session does not inherit the credentials of the "
        "shell that started it - so a share that opens in Explorer can still be closed to it. In "
        "an ADMINISTRATOR command prompt: net use \\\\{}\\<share> /user:<user>",
        server);
}

std::string timeout_message(const std::string& path) {
    return fmt::format("{} did not answer within {}s.{}", path, probe_deadline_seconds,
                       elevation_hint(path));
}

std::string error_message(const std::string& path, const Error& error) {
    // The system's text ends with its own full stop; the message adds one after the number.
    std::string text = error.text.empty() ? error.message() : error.text;
    while (!text.empty() && (text.back() == '.' || text.back() == ' ' || text.back() == '\n' ||
                             text.back() == '\r'))
        text.pop_back();
    const bool win32 = (error.code & 0xFFFF0000u) == 0x80070000u;
    return fmt::format("{}: {}{}.{}", path, text,
                       win32 ? fmt::format(" (error {})", error.win32_code()) : std::string(),
                       access_refusal(error) ? elevation_hint(path)
                                             : missing_drive_advice(path).value_or(""));
}

}  // namespace kd
