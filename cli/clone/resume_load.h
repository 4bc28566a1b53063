// `clone --resume LOG`: the interrupted run's ledger found from its clone log (or named
// directly), and the clone command it continues.
#pragma once

#include <expected>
#include <string>

#include "cli/commands/clone_request.h"
#include "cli/startup/command_line.h"

namespace kd {

// Reads the ledger named by `log_or_ledger`: a resume ledger, or a clone log that names one
// (beside it). The failure text follows "error: ".
std::expected<ResumeFrom, std::string> load_resume(const std::string& log_or_ledger);

// The clone command of the interrupted run, with what the operator gives again now: the
// confirmation (--yes, --target-serial), --dry-run and the safety overrides.
CloneCommand resumed_command(const LedgerOptions& recorded, const CloneCommand& given);

// The interrupted runs whose ledgers lie beside the program (those that read), newest first.
std::vector<std::shared_ptr<const ResumeFrom>> unfinished_runs();

// The whole of `clone --resume`: the ledger loaded, the request rebuilt, the clone run.
int run_resumed_clone(const CloneCommand& given);

}  // namespace kd
