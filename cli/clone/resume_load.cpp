#include "cli/clone/resume_load.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include "cli/clone/clone_run.h"
#include "cli/console/screen.h"
#include "cli/startup/exit_status.h"
#include "core/diag/exe_info.h"
#include "core/record/text_file.h"
#include "core/text/shown_text.h"
#include "platform/sys.h"

namespace kd {
namespace {

// A ledger holds a fingerprint per 8 MiB chunk: 64 MiB of text covers far more than any disk.
constexpr std::uint64_t largest_ledger_bytes = std::uint64_t{1} << 30;

// A ledger name as a clone log gives it: a plain file name of the program's own pattern, so a
// log cannot send the resume to another folder.
bool plain_ledger_name(const std::string& name) {
    return name.starts_with("clone.") && name.ends_with(".resume") &&
           name.find_first_of("/\\:") == std::string::npos && name.find("..") == std::string::npos;
}

}  // namespace

std::expected<ResumeFrom, std::string> load_resume(const std::string& given) {
    const auto read = [](const std::string& path) -> std::expected<std::string, std::string> {
        auto text = read_text_file(path, largest_ledger_bytes);
        if (!text)
            return std::unexpected(
                fmt::format("{} could not be read: {}", shown_text(path), text.error().message()));
        return std::move(*text);
    };
    auto text = read(given);
    if (!text) return std::unexpected(text.error());
    std::string ledger_path = given;
    // A clone log names the ledger its run left, if any.
    const auto log = nlohmann::json::parse(*text, nullptr, false);
    if (log.is_object() && log.value("schema", "") == "korvadisk-audit/1") {
        const auto named = log.find("resume_ledger");
        if (named == log.end() || !named->is_string())
            return std::unexpected(fmt::format(
                "{} names no resume ledger: the run it records left nothing to resume.",
                shown_text(given)));
        const std::string name = named->get<std::string>();
        if (!plain_ledger_name(name))
            return std::unexpected(fmt::format("{} names the resume ledger {}, which is not a "
                                               "ledger name this program gives.",
                                               shown_text(given), shown_text(name)));
        const auto folder = parent_folder(given);
        ledger_path = folder ? join_path(*folder, name) : name;
        text = read(ledger_path);
        if (!text) return std::unexpected(text.error());
    }
    auto ledger = parse_ledger(*text);
    if (!ledger)
        return std::unexpected(fmt::format("{} is not a resume ledger: {}.",
                                           shown_text(ledger_path), ledger.error()));
    return ResumeFrom{ledger_path, std::move(*ledger)};
}

CloneCommand resumed_command(const LedgerOptions& o, const CloneCommand& given) {
    CloneCommand c;
    c.from = o.from;
    c.to = o.to;
    if (o.format) c.format = format_override_named(*o.format);
    c.compress = o.compress;
    c.exclude = o.exclude;
    c.delta = o.delta;
    c.delta_hold = o.delta_hold;
    c.no_verify = !o.verify;
    c.read_back = o.read_back;
    c.online_after = o.online_after;
    // What the operator answers for this run, not the interrupted one.
    c.dry_run = given.dry_run;
    c.yes = given.yes;
    c.target_serial = given.target_serial;
    c.allow_sector_change = given.allow_sector_change;
    c.allow_removable = given.allow_removable;
    c.allow_file_backed = given.allow_file_backed;
    return c;
}

std::vector<std::shared_ptr<const ResumeFrom>> unfinished_runs() {
    std::vector<std::shared_ptr<const ResumeFrom>> runs;
    auto folder = exe_folder();
    if (!folder) return runs;
    auto entries = sys::host().list_directory(*folder);
    if (!entries) return runs;
    std::vector<std::string> names;
    for (const sys::FindData& e : *entries) {
        if ((e.attributes & sys::FILE_ATTRIBUTE_DIRECTORY) == 0 && plain_ledger_name(e.name))
            names.push_back(e.name);
    }
    // The stamp in the name orders them by time.
    std::ranges::sort(names, std::greater<>());
    for (const std::string& name : names) {
        if (auto from = load_resume(join_path(*folder, name)))
            runs.push_back(std::make_shared<const ResumeFrom>(std::move(*from)));
    }
    return runs;
}

int run_resumed_clone(const CloneCommand& given) {
    auto from = load_resume(*given.resume);
    if (!from) {
        say(fmt::format("error: {}", from.error()));
        return exit_status::failed;
    }
    auto request = build_clone_request(resumed_command(from->ledger.options, given));
    if (!request) {
        say(fmt::format("error: the interrupted run's options are not valid: {}",
                        request.error().message()));
        return exit_status::failed;
    }
    request->resume = std::make_shared<const ResumeFrom>(std::move(*from));
    return run_clone(*request);
}

}  // namespace kd
