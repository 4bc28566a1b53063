// The command-line vocabulary and the parsed result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kd {

enum class FormatOverride { VhdFixed, VmdkFlat, VmdkStream };

struct ListCommand {};

struct InspectCommand {
    std::string image;
    bool partitions = false;
};

struct BrowseCommand {
    std::string host;
    std::vector<std::string> shares;
    std::size_t depth = 4;
};

struct CloneCommand {
    std::string from;
    std::string to;
    std::optional<FormatOverride> format;
    bool compress = false;
    bool dry_run = false;
    bool yes = false;
    std::optional<std::string> target_serial;
    bool allow_sector_change = false;
    bool allow_removable = false;
    bool allow_file_backed = false;
    bool no_verify = false;
    bool read_back = false;
    std::uint32_t delta = 0;
    bool delta_hold = false;
    bool online_after = false;
    std::string exclude = "system,shadow";
    // --resume LOG: the interrupted run to continue; its source, target and options apply.
    std::optional<std::string> resume;
};

using CliCommand = std::variant<ListCommand, InspectCommand, BrowseCommand, CloneCommand>;

struct Cli {
    bool debug_log = false;
    std::optional<CliCommand> command;  // absent: the interactive mode
};

// The parser's verdict when the program must end at once: --help, --version or a rejected
// command line, with the text to print on each stream.
struct CliExit {
    int status = 0;
    std::string out;
    std::string err;
};

using ParseOutcome = std::variant<Cli, CliExit>;

// Parses the arguments (the first is the program's own name). `debug_log_env` is the value of
// the DEBUG_LOG environment variable, if set.
ParseOutcome parse_command_line(const std::vector<std::string>& args,
                                const std::optional<std::string>& debug_log_env);

// The name of a --format value as typed ("vhd-fixed", "vmdk-flat", "vmdk-stream").
const char* format_override_name(FormatOverride f);
// The --format value of that name; nothing for any other text.
std::optional<FormatOverride> format_override_named(std::string_view name);

}  // namespace kd
