#include "cli/startup/command_line.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <limits>
#include <memory>
#include <sstream>

#include "cli/startup/help_formatter.h"
#include "cli/startup/help_texts.h"
#include "core/diag/version.h"

namespace kd {
namespace {

// Decimal digits with an optional leading plus sign, within [0, max].
std::optional<std::uint64_t> parse_unsigned(const std::string& text, std::uint64_t max) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || end != digits.data() + digits.size() || value > max) return std::nullopt;
    return value;
}

CLI::Validator unsigned_validator(std::uint64_t max, const char* kind) {
    return CLI::Validator(
        [max, kind](std::string& value) -> std::string {
            if (parse_unsigned(value, max)) return {};
            return "'" + value + "' is not " + kind;
        },
        "", kind);
}

// Falsy texts of a boolean environment variable; anything else (set) turns the flag on.
bool env_flag_set(const std::optional<std::string>& value) {
    if (!value) return false;
    static const char* const falsy[] = {"", "0", "false", "no", "off", "n", "f"};
    std::string v;
    for (char c : *value) v += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* f : falsy) {
        if (v == f) return false;
    }
    return true;
}

HelpDetail requested_detail(const std::vector<std::string>& args) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--") break;
        if (args[i] == "--help") return HelpDetail::Long;
    }
    return HelpDetail::Short;
}

// Everything the parser fills before the values are converted.
struct RawValues {
    bool debug_log = false;
    InspectCommand inspect;
    BrowseCommand browse;
    std::string depth = "4";
    CloneCommand clone;
    std::string format;
    std::string target_serial;
    std::string delta = "0";
    std::string resume;
};

class Definition {
public:
    explicit Definition(HelpDetail detail) : detail_(detail), app_(std::string(help::about), "Korvadisk") {
        app_.formatter(std::make_shared<HelpFormatter>(detail));
        app_.footer(std::string(help::after_help));
        app_.set_help_flag("-h,--help", "Print help (see more with '--help')");
        app_.set_version_flag("--version", std::string(product_name) + " " + version_string(),
                              "Print version");
        app_.require_subcommand(0, 1);
        // Options are only ever "--name": a path such as "/images/disk.vhdx" is a path on
        // Windows too, never an option.
        app_.allow_windows_style_options(false);
        app_.add_flag("--debug-log", raw_.debug_log, text(help::debug_log));

        list_ = app_.add_subcommand("list", std::string(help::list));
        inspect_ = app_.add_subcommand("inspect", std::string(help::inspect));
        browse_ = app_.add_subcommand("browse", std::string(help::browse));
        clone_ = app_.add_subcommand("clone", std::string(help::clone));
        for (CLI::App* sub : {list_, inspect_, browse_, clone_}) sub->fallthrough();

        inspect_->add_option("IMAGE", raw_.inspect.image, text(help::inspect_image))
            ->required()
            ->type_name("IMAGE");
        inspect_->add_flag("--partitions", raw_.inspect.partitions, text(help::inspect_partitions));

        browse_->add_option("HOST", raw_.browse.host, text(help::browse_host))
            ->required()
            ->type_name("HOST");
        browse_->add_option("--share", raw_.browse.shares, text(help::browse_share))
            ->type_name("SHARES")
            ->expected(1)
            ->allow_extra_args(false)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        single(browse_->add_option("--depth", raw_.depth, text(help::browse_depth)))
            ->type_name("DEPTH")
            ->default_str("4")
            ->check(unsigned_validator(std::numeric_limits<std::size_t>::max(),
                                       "an unsigned number"));

        CloneCommand& c = raw_.clone;
        // Required unless --resume names the run they come from.
        auto* from = single(clone_->add_option("--from", c.from, text(help::clone_from)))
                         ->type_name("FROM");
        auto* to = single(clone_->add_option("--to", c.to, text(help::clone_to)))->type_name("TO");
        single(clone_->add_option("--format", raw_.format, format_help()))
            ->type_name("FORMAT")
            ->check(CLI::IsMember({"vhd-fixed", "vmdk-flat", "vmdk-stream"}));
        clone_->add_flag("--compress", c.compress, text(help::clone_compress));
        clone_->add_flag("--dry-run", c.dry_run, text(help::clone_dry_run));
        clone_->add_flag("--yes", c.yes, text(help::clone_yes));
        single(clone_->add_option("--target-serial", raw_.target_serial,
                                  text(help::clone_target_serial)))
            ->type_name("TARGET_SERIAL");
        clone_->add_flag("--allow-sector-change", c.allow_sector_change,
                         text(help::clone_allow_sector_change));
        clone_->add_flag("--allow-removable", c.allow_removable, text(help::clone_allow_removable));
        clone_->add_flag("--allow-file-backed", c.allow_file_backed,
                         text(help::clone_allow_file_backed));
        clone_->add_flag("--no-verify", c.no_verify, text(help::clone_no_verify));
        clone_->add_flag("--read-back", c.read_back, text(help::clone_read_back));
        single(clone_->add_option("--delta", raw_.delta, text(help::clone_delta)))
            ->type_name("PASSES")
            ->default_str("0")
            ->check(unsigned_validator(std::numeric_limits<std::uint32_t>::max(),
                                       "an unsigned 32-bit number"));
        clone_->add_flag("--delta-hold", c.delta_hold, text(help::clone_delta_hold));
        clone_->add_flag("--online-after", c.online_after, text(help::clone_online_after));
        auto* exclude = single(clone_->add_option("--exclude", c.exclude, text(help::clone_exclude)))
            ->type_name("EXCLUDE")
            ->default_str("system,shadow");
        auto* resume = single(clone_->add_option("--resume", raw_.resume, text(help::clone_resume)))
                           ->type_name("LOG");
        clone_->callback([this, from, to, exclude, resume] {
            if (resume->count() > 0) {
                // The interrupted run's source, target and copy options are the resumed run's.
                std::vector<CLI::Option*> shaping = {from, to, exclude};
                for (const char* name : {"--format", "--compress", "--no-verify", "--read-back",
                                         "--delta", "--delta-hold", "--online-after"})
                    shaping.push_back(clone_->get_option(name));
                for (CLI::Option* o : shaping)
                    if (o->count() > 0) throw CLI::ExcludesError("--resume", o->get_name());
                return;
            }
            for (CLI::Option* o : {from, to})
                if (o->count() == 0) throw CLI::RequiredError(o->get_name());
        });
    }

    CLI::App& app() { return app_; }

    Cli result(const std::optional<std::string>& debug_log_env) {
        Cli cli;
        cli.debug_log = raw_.debug_log || env_flag_set(debug_log_env);
        if (list_->parsed()) {
            cli.command = ListCommand{};
        } else if (inspect_->parsed()) {
            cli.command = raw_.inspect;
        } else if (browse_->parsed()) {
            BrowseCommand b = raw_.browse;
            b.depth = static_cast<std::size_t>(*parse_unsigned(raw_.depth, std::numeric_limits<std::size_t>::max()));
            cli.command = b;
        } else if (clone_->parsed()) {
            CloneCommand c = raw_.clone;
            c.format = format_override_named(raw_.format);
            if (clone_->count("--target-serial") > 0) c.target_serial = raw_.target_serial;
            if (clone_->count("--resume") > 0) c.resume = raw_.resume;
            c.delta = static_cast<std::uint32_t>(
                *parse_unsigned(raw_.delta, std::numeric_limits<std::uint32_t>::max()));
            cli.command = c;
        }
        return cli;
    }

private:
    std::string text(std::string_view long_help) const {
        return detail_ == HelpDetail::Long ? std::string(long_help) : help::short_help(long_help);
    }

    std::string format_help() const {
        std::string t = text(help::clone_format);
        if (detail_ == HelpDetail::Long) {
            t += "\n\nPossible values:\n- vhd-fixed: " + std::string(help::format_vhd_fixed) +
                 "\n- vmdk-flat: " + std::string(help::format_vmdk_flat) +
                 "\n- vmdk-stream: " + std::string(help::format_vmdk_stream);
        }
        return t;
    }

    static CLI::Option* single(CLI::Option* o) {
        return o->multi_option_policy(CLI::MultiOptionPolicy::Throw)->expected(1);
    }

    HelpDetail detail_;
    CLI::App app_;
    RawValues raw_;
    CLI::App* list_ = nullptr;
    CLI::App* inspect_ = nullptr;
    CLI::App* browse_ = nullptr;
    CLI::App* clone_ = nullptr;
};

}  // namespace

const char* format_override_name(FormatOverride f) {
    switch (f) {
        case FormatOverride::VhdFixed:
            return "vhd-fixed";
        case FormatOverride::VmdkFlat:
            return "vmdk-flat";
        case FormatOverride::VmdkStream:
            break;
    }
    return "vmdk-stream";
}

std::optional<FormatOverride> format_override_named(std::string_view name) {
    for (const FormatOverride f :
         {FormatOverride::VhdFixed, FormatOverride::VmdkFlat, FormatOverride::VmdkStream})
        if (name == format_override_name(f)) return f;
    return std::nullopt;
}

ParseOutcome parse_command_line(const std::vector<std::string>& args,
                                const std::optional<std::string>& debug_log_env) {
    Definition def(requested_detail(args));
    std::vector<std::string> rest(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
    std::reverse(rest.begin(), rest.end());  // the parser consumes from the back
    try {
        def.app().parse(rest);
    } catch (const CLI::ParseError& e) {
        std::ostringstream out;
        std::ostringstream err;
        const int code = def.app().exit(e, out, err);
        std::string err_text = err.str();
        if (code != 0 && !err_text.empty()) err_text = "error: " + err_text;
        CliExit exit{code == 0 ? 0 : 2, out.str(), err_text};
        return exit;
    }
    return def.result(debug_log_env);
}

}  // namespace kd
