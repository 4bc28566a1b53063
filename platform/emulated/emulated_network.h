// The other machines of the emulated machine's network: their share lists (NetShareEnum) and
// UNC paths "\\host\share\..." mapped onto the native folders that hold each share. A host that
// never answers keeps every question to it waiting for as long as the process lives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/emulated/machine_description.h"
#include "platform/sys.h"

namespace kd::emulated {

// A UNC path taken apart: "\\server\share\rest" (either separator; "\\?\UNC\server\share\rest"
// too). `rest` keeps its own separators and has none at its start.
struct UncPath {
    std::string server;
    std::string share;
    std::string rest;
};

class EmulatedNetwork {
  public:
    explicit EmulatedNetwork(const MachineDescription& machine) : machine_(machine) {}

    // The path as a UNC path; nothing for any other path (device paths "\\.\" and "\\?\"
    // included).
    static std::optional<UncPath> parse_unc(std::string_view path);

    // The native path a UNC path reaches: ERROR_BAD_NETPATH for a host not on the network (or no
    // share named), ERROR_BAD_NET_NAME for a share the host does not offer as a disk share, the
    // share's own error for one that fails. Waits on a host that never answers until the call is
    // cancelled.
    Result<std::string> resolve(const UncPath& path) const;

    // NetShareEnum on "\\host" (or "host"): ERROR_BAD_NETPATH for an unknown host, the host's
    // described status, or every share it offers. Waits for ever on a host that never answers.
    sys::ShareEnumAnswer share_enum(const std::string& server) const;

  private:
    const NetworkHostDescription* host(std::string_view name) const;

    const MachineDescription& machine_;
};

// Never returns: what a question to a machine that never answers does. The caller holds no lock
// and touches nothing afterwards, so the process can still end while it waits.
[[noreturn]] void wait_for_ever();

// What a file call to a machine that never answers does: it waits until CancelSynchronousIo
// names its thread, then fails with ERROR_OPERATION_ABORTED. It touches only state that lives
// as long as the process, so the process can still end while it waits.
Error wait_until_cancelled();
// Ends the wait of that thread; ERROR_NOT_FOUND when it is not waiting.
Result<void> cancel_network_wait(std::uint32_t thread_id);

}  // namespace kd::emulated
