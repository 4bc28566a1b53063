#include "core/win/safety_rules.h"

namespace kd {

RecheckResult recheck_target(std::uint32_t target, const CloneSource& source,
                             const std::vector<std::string>& flags) {
    auto identity = query_disk(target);
    if (!identity) return RecheckOpenFailure{identity.error().number, identity.error().error};
    std::vector<VolumeInfo> volumes = list_volumes();
    const HostDisks hosts = host_disks(volumes);
    SafetyVerdict verdict =
        judge_target(source, *identity, volumes, hosts, protected_identities(hosts, source));
    std::vector<Objection> left = uncleared(verdict.clearable, flags);
    if (verdict.unclearable.empty() && left.empty())
        return RecheckPassed{std::move(*identity), std::move(volumes)};
    return RecheckRefused{std::move(verdict.unclearable), std::move(left)};
}

}  // namespace kd
