#include "core/remote/share_list.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/text/lower_case.h"
#include "platform/sys.h"

namespace kd {
namespace {

// The type's kind, without the flag bits in its top four bits (special, temporary, ...).
constexpr std::uint32_t share_kind_mask = 0x0FFFFFFFu;

}  // namespace

Result<std::vector<ShareInfo>> list_shares(const std::string& host) {
    const sys::ShareEnumAnswer answer = sys::host().net_share_enum("\\\\" + host);
    if (answer.status != 0) {
        return fail(make_error(hresult_from_win32(answer.status),
                               fmt::format("could not list shares on {}: Windows error {}", host,
                                           answer.status)));
    }
    std::vector<ShareInfo> shares;
    for (const sys::ShareInfo1& s : answer.shares) {
        if ((s.type & share_kind_mask) != sys::STYPE_DISKTREE || s.name.empty()) continue;
        shares.push_back(ShareInfo{s.name, s.remark, (s.type & sys::STYPE_SPECIAL) != 0});
    }
    // Stable, so names equal but for case keep the server's order.
    std::ranges::stable_sort(shares, [](const ShareInfo& a, const ShareInfo& b) {
        return lower_case(a.name) < lower_case(b.name);
    });
    return shares;
}

}  // namespace kd
