#include "cli/commands/clone_request.h"

namespace kd {

Result<CloneRequest> build_clone_request(const CloneCommand& c) {
    CloneRequest r;
    if (c.allow_sector_change) r.override_flags.push_back("--allow-sector-change");
    if (c.allow_removable) r.override_flags.push_back("--allow-removable");
    if (c.allow_file_backed) r.override_flags.push_back("--allow-file-backed");
    auto exclusions = parse_exclusions(c.exclude);
    if (!exclusions) return fail(Error{0, exclusions.error()});
    r.exclusions = *exclusions;
    r.delta_passes = (c.delta_hold && c.delta == 0) ? 5 : c.delta;
    r.verify = !c.no_verify;
    r.source = c.from;
    r.target = c.to;
    r.format = c.format;
    r.dry_run = c.dry_run;
    r.yes = c.yes;
    r.target_serial = c.target_serial;
    r.read_back = c.read_back;
    r.hold = c.delta_hold;
    r.online_after = c.online_after;
    return r;
}

}  // namespace kd
