// Lays out the generated help: `-h` gives every text in its short form in columns; `--help`
// gives the long texts, each option on its own line with its paragraphs indented below.
#pragma once

#include <CLI/CLI.hpp>

namespace kd {

enum class HelpDetail { Short, Long };

class HelpFormatter : public CLI::Formatter {
public:
    explicit HelpFormatter(HelpDetail detail) : detail_(detail) {}

    std::string make_option(const CLI::Option* opt, bool is_positional) const override;
    std::string make_subcommand(const CLI::App* sub) const override;
    std::string make_description(const CLI::App* app) const override;

private:
    HelpDetail detail_;
};

}  // namespace kd
