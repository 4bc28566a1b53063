// The identity card of a physical disk: who it is, its sectors, its partition table, and the
// volumes on each partition with their BitLocker status.
#pragma once

#include <string>
#include <vector>

#include "core/volume/volume_info.h"
#include "core/win/disk_identity.h"
#include "core/win/host_disks.h"
#include "core/wmi/bitlocker.h"

namespace kd {

// The card as text, every line ending in "\n".
std::string identity_card(const DiskIdentity& disk, const std::vector<VolumeInfo>& volumes,
                          const HostDisks& hosts, const BitLockerTable& bitlocker);

}  // namespace kd
