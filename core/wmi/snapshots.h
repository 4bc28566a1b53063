// Volume Shadow Copy snapshots made, checked and deleted through WMI (Win32_ShadowCopy in
// root\CIMV2): a copy pass reads each snapshotted volume from its snapshot device.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/wmi/wmi_session.h"

namespace kd {

struct Snapshot {
    std::string volume;         // the volume GUID path it was asked for
    std::string shadow_id;      // "{GUID}" as Win32_ShadowCopy.Create returned it
    std::string device_object;  // \\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN
    // The largest offset up to which the device could be read; nothing when it could not be.
    std::optional<std::uint64_t> readable_end;
};

struct SnapshotError {
    enum class Kind {
        Unreachable,  // the service could not be used: `detail` says why
        Refused,      // Create returned a non-zero `code` for `volume`
        NoDevice,     // made, but no device was reported for `volume`
        Unreadable,   // made, but its device (`detail`) answered no read at its end
    };
    Kind kind = Kind::Unreachable;
    std::string volume;
    std::uint32_t code = 0;
    std::string detail;

    std::string message() const;
};

// The text and hint of a Win32_ShadowCopy.Create return code (1 to 12); nothing for others.
struct ReturnCodeText {
    const char* text;
    const char* hint;  // empty when there is none
};
std::optional<ReturnCodeText> shadow_copy_return_code(std::uint32_t code);

// The snapshots of one copy pass. Dropping the set deletes every snapshot in it, then releases
// the connection.
class SnapshotSet {
  public:
    explicit SnapshotSet(WmiSession session) : session_(std::move(session)) {}
    SnapshotSet(SnapshotSet&& o) noexcept;
    SnapshotSet& operator=(SnapshotSet&&) = delete;
    SnapshotSet(const SnapshotSet&) = delete;
    ~SnapshotSet();

    const std::vector<Snapshot>& snapshots() const { return snapshots_; }
    const std::vector<SnapshotError>& failures() const { return failures_; }
    const WmiSession& session() const { return *session_; }

    void add(Snapshot s) { snapshots_.push_back(std::move(s)); }
    void add(SnapshotError e) { failures_.push_back(std::move(e)); }

  private:
    std::optional<WmiSession> session_;
    std::vector<Snapshot> snapshots_;
    std::vector<SnapshotError> failures_;
};

// Snapshots each volume (GUID paths), in order. A volume that fails is recorded in the set's
// failures; only a namespace that cannot be reached fails the whole set.
std::expected<SnapshotSet, SnapshotError> create_snapshots(const std::vector<std::string>& volumes);

// How far a snapshot device reads: from its length rounded down to 4 KiB, the end of the
// first 512-byte read that succeeds, stepping down 4 KiB at a time over at most the last MiB.
std::optional<std::uint64_t> readable_end(const std::string& device_object);

// The volumes whose snapshot no longer exists, or why that could not be asked.
std::expected<std::vector<std::string>, std::string> confirm_snapshots(const SnapshotSet& set);

}  // namespace kd
