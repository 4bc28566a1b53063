// The rules a planned write to a physical disk must pass, evaluated before the operator confirms
// and again after the target is locked. A question without an answer is never a safe one.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/volume/volume_info.h"
#include "core/win/disk_identity.h"
#include "core/win/host_disks.h"

namespace kd {

struct Objection {
    std::string text;
    std::optional<std::string> flag;  // the override that clears it, if any
    friend bool operator==(const Objection&, const Objection&) = default;
};

struct SafetyVerdict {
    std::vector<Objection> unclearable;
    std::vector<Objection> clearable;
    friend bool operator==(const SafetyVerdict&, const SafetyVerdict&) = default;
};

struct SourceSectors {
    std::uint32_t logical = 512;
    std::uint32_t physical = 512;
};

struct DiskSource {
    std::uint32_t number = 0;
    std::uint64_t size_bytes = 0;
    SourceSectors sectors;
};

struct ImageFileSource {
    std::string path;
    std::uint64_t size_bytes = 0;  // the image's virtual size
    SourceSectors sectors;
    // A VHD or VHDX source attached for reading: the disk it became.
    std::optional<std::uint32_t> attached_disk = std::nullopt;
    // Where the image's data ends (its allocated ranges), when it can tell: what lies beyond
    // reads as zeros, such as a fixed VHD's padding.
    std::optional<std::uint64_t> data_end = std::nullopt;
};

using CloneSource = std::variant<DiskSource, ImageFileSource>;

// The source's size in bytes and its sector sizes, whichever kind it is.
std::uint64_t source_size(const CloneSource& source);
SourceSectors source_sectors(const CloneSource& source);

// The bytes a clone copies onto a disk of `target_bytes`: the source's size, or the disk's when
// the source is an image longer than the disk whose data all lies within it (the rest reads as
// zeros and is not written).
std::uint64_t copied_size(const CloneSource& source, std::uint64_t target_bytes);

// `known_disks` holds the identities of disks the rules protect (the running system's, this
// program's, the source), or of every disk: a target that shares one's identity (its serial and
// its GPT disk GUID or MBR signature) under another number is the same disk seen twice.
SafetyVerdict judge_target(const CloneSource& source, const DiskIdentity& target,
                           const std::vector<VolumeInfo>& volumes, const HostDisks& hosts,
                           const std::vector<DiskIdentity>& known_disks = {});

// The identities of the disks the rules protect, asked of the system (the ones that answer).
std::vector<DiskIdentity> protected_identities(const HostDisks& hosts, const CloneSource& source);

// The clearable objections that `flags` (the clone request's overrides) do not clear, in order.
std::vector<Objection> uncleared(const std::vector<Objection>& clearable,
                                 const std::vector<std::string>& flags);

// What a fresh evaluation after locking found.
struct RecheckPassed {
    DiskIdentity target;
    std::vector<VolumeInfo> volumes;
};
struct RecheckRefused {
    std::vector<Objection> unclearable;
    std::vector<Objection> uncleared;
};
struct RecheckOpenFailure {
    std::uint32_t number = 0;
    Error error;
};
using RecheckResult = std::variant<RecheckPassed, RecheckRefused, RecheckOpenFailure>;

// Queries the target, the volumes and the host disks afresh and judges again.
RecheckResult recheck_target(std::uint32_t target, const CloneSource& source,
                             const std::vector<std::string>& flags);

}  // namespace kd
