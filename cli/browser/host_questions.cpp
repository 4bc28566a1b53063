#include "cli/browser/host_questions.h"

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "core/diag/size_text.h"
#include "core/diag/trace.h"
#include "core/image/image_detection.h"
#include "platform/sys.h"

namespace kd {
namespace {

constexpr int limit_seconds = 6;

// Asks on a worker thread and waits at most the time limit; a late answer is dropped.
template <class T, class Work>
std::optional<T> ask_in_time(const std::string& subject, Work work) {
    trace(fmt::format("probe: {}", subject));
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> answer = promise->get_future();
    std::thread([promise, work = std::move(work)]() mutable { promise->set_value(work()); })
        .detach();
    const bool answered =
        answer.wait_for(std::chrono::seconds(limit_seconds)) == std::future_status::ready;
    trace(fmt::format("probe: {} -> {}", subject, answered ? "answered" : "TIMED OUT"));
    if (!answered) return std::nullopt;
    return answer.get();
}

std::string server_of(const std::string& path) {
    if (path.size() >= 2 && (path[0] == '\\' || path[0] == '/') &&
        (path[1] == '\\' || path[1] == '/')) {
        const std::string rest = path.substr(2);
        const std::string server = rest.substr(0, rest.find_first_of("\\/"));
        if (!server.empty()) return server;
    }
    return "server";
}

std::string elevation_hint(const std::string& path) {
    return fmt::format(
        " This runs elevated, and an elevated session does not inherit the credentials of the "
        "shell that started it - so a share that opens in Explorer can still be closed to it. In "
        "an ADMINISTRATOR command prompt: net use \\\\{}\\<share> /user:<user>",
        server_of(path));
}

std::string timeout_text(const std::string& path) {
    return fmt::format("{} did not answer within {}s.{}", path, limit_seconds,
                       elevation_hint(path));
}

std::string error_text(const std::string& path, const Error& error) {
    const std::uint32_t number = error.win32_code();
    const bool denied = number == win32::ERROR_ACCESS_DENIED ||
                        number == win32::ERROR_NETWORK_ACCESS_DENIED;
    return fmt::format("{}: {}{}.{}", path, error.text.empty() ? error.message() : error.text,
                       number != 0 ? fmt::format(" (error {})", number) : "",
                       denied ? elevation_hint(path) : "");
}

std::string drive_kind(std::uint32_t type) {
    switch (type) {
        case sys::DRIVE_FIXED:
            return "Local Disk";
        case sys::DRIVE_REMOVABLE:
            return "Removable";
        case sys::DRIVE_REMOTE:
            return "Network";
        case sys::DRIVE_CDROM:
            return "CD/DVD";
        case sys::DRIVE_RAMDISK:
            return "RAM Disk";
        default:
            return "Unknown";
    }
}

std::string text_of(const std::vector<char16_t>& buffer) {
    std::string out;
    for (char16_t c : buffer) {
        if (c == 0) break;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace

PathAnswer HostQuestions::probe_path(const std::string& path) {
    auto answer = ask_in_time<Result<sys::FileAttributeData>>(
        "metadata " + path, [path] { return sys::host().file_attribute_data(path); });
    if (!answer) return {PathAnswer::NoAnswer, timeout_text(path)};
    if (!*answer) return {PathAnswer::Unreadable, error_text(path, answer->error())};
    const bool folder = ((*answer)->attributes & sys::FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                        ((*answer)->attributes & sys::FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    return {folder ? PathAnswer::Folder : PathAnswer::File, {}};
}

std::vector<DriveEntry> HostQuestions::list_drives() {
    sys::Host& h = sys::host();
    std::vector<DriveEntry> out;
    const std::uint32_t mask = h.logical_drives();
    for (int bit = 0; bit < 26; ++bit) {
        if ((mask & (1u << bit)) == 0) continue;
        const std::string root = fmt::format("{}:\\", static_cast<char>('A' + bit));
        const std::uint32_t type = h.drive_type(root);
        std::string description = drive_kind(type);
        if (type == sys::DRIVE_FIXED || type == sys::DRIVE_REMOVABLE) {
            std::vector<char16_t> label(256), file_system(64);
            if (h.get_volume_information(root, label, file_system)) {
                const std::string l = text_of(label);
                if (!l.empty()) description += "  " + l;
            }
            if (auto space = h.get_disk_free_space(root))
                description += fmt::format("  {} free of {}", size_text(space->free_to_caller),
                                           size_text(space->total));
        } else if (type == sys::DRIVE_REMOTE) {
            if (auto unc = h.network_connection(root.substr(0, 2), 1024))
                description += "  " + *unc;
        }
        out.push_back({root, description});
    }
    return out;
}

std::expected<std::vector<ShareEntry>, std::string> HostQuestions::list_shares(
    const std::string& host) {
    const std::string server = "\\\\" + host;
    auto answer = ask_in_time<sys::ShareEnumAnswer>(
        "shares " + server, [server] { return sys::host().net_share_enum(server); });
    if (!answer) return std::unexpected(timeout_text(server));
    if (answer->status != 0)
        return std::unexpected(fmt::format("{} could not be asked for its shares: {}", server,
                                           win32_error(answer->status).message()));
    std::vector<ShareEntry> out;
    for (const sys::ShareInfo1& s : answer->shares) {
        if ((s.type & sys::STYPE_SPECIAL) != 0 || (s.type & 0xFF) != sys::STYPE_DISKTREE ||
            s.name.empty() || s.name.back() == '$')
            continue;
        out.push_back({server + "\\" + s.name, s.name, s.remark.empty() ? "share" : s.remark});
    }
    if (out.empty())
        return std::unexpected(fmt::format(
            "{} offers no shares you can browse. Type the full {}\\share above if you know it.",
            server, server));
    return out;
}

std::expected<std::vector<FolderEntry>, std::string> HostQuestions::list_folder(
    const std::string& path) {
    auto answer = ask_in_time<Result<std::vector<sys::FindData>>>(
        "read_dir " + path, [path] { return sys::host().list_directory(path); });
    if (!answer) return std::unexpected(timeout_text(path));
    if (!*answer) return std::unexpected(error_text(path, answer->error()));
    std::vector<FolderEntry> out;
    for (const sys::FindData& f : **answer) {
        const bool directory = (f.attributes & sys::FILE_ATTRIBUTE_DIRECTORY) != 0;
        const bool reparse = (f.attributes & sys::FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        out.push_back({f.name, directory, directory && reparse, f.size});
    }
    return out;
}

std::string HostQuestions::describe_image(const std::string& path, std::uint64_t file_size) {
    auto described = ask_in_time<std::string>("image " + path, [path, file_size] {
        auto detected = detect_image_format(path);
        if (!detected) return fmt::format("{:<14} {} file", "unrecognised", size_text(file_size));
        if (auto reader = open_detected_image(*detected))
            return fmt::format("{:<14} {} disk", display_name(detected->format),
                               size_text((*reader)->size()));
        return fmt::format("{:<14} {} file", display_name(detected->format),
                           size_text(file_size));
    });
    return described.value_or(fmt::format("{:<14} {} file", "unanswered", size_text(file_size)));
}

std::expected<std::string, std::string> HostQuestions::open_image(const std::string& path) {
    using Opened = std::expected<std::string, std::string>;
    auto opened = ask_in_time<Opened>("image " + path, [path]() -> Opened {
        auto detected = detect_image_format(path);
        if (!detected) return std::unexpected(detected.error().message);
        auto reader = open_detected_image(*detected);
        if (reader)
            return fmt::format("{}, {} disk", display_name(detected->format),
                               size_text((*reader)->size()));
        if (reader.error().kind != ImageOpenError::Kind::AttachedByWindows)
            return std::unexpected(reader.error().message);
        return fmt::format("{}, {} file", display_name(detected->format),
                           size_text(detected->length));
    });
    if (!opened) return std::unexpected(timeout_text(path));
    return *opened;
}

}  // namespace kd
