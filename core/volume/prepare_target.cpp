/*
 * Takes a disk from Windows for a clone and settles its state afterwards. prepare_target() goes
 * from checks to volume locks, to attributes, to the same checks again, and only then opens the
 * disk for writing; the locks and the guard stay in local variables until the end, so an early
 * return undoes what was done. On success both move into the TargetLease, the guard inside its
 * writer. finish_target() takes that lease by value and decides, through the same guard, whether
 * the disk ends online or offline.
 */
#include "core/volume/prepare_target.h"

#include <fmt/format.h>

#include <optional>

#include "core/diag/trace.h"
#include "core/volume/volume_label.h"
#include "core/win/disk_attributes.h"
#include "platform/disk_ioctl.h"
#include "platform/volume_ioctl.h"

namespace kd {
namespace {

constexpr std::string_view next_step = "then copy";
constexpr std::uint32_t read_write = sys::GENERIC_READ | sys::GENERIC_WRITE;

// The trace is written in any case, while an empty `step` is passed over, since calling an empty
// std::function throws.
void announce_step(const ShowStep& step, std::string_view name) {
    trace(fmt::format("prepare: {}", name));
    if (step) step(name, next_step);
}

Result<void> volume_control(const DeviceHandle& volume, std::uint32_t code) {
    // The control codes used here take no input and give no output, so only success or failure is
    // passed on.
    auto reply = sys::host().device_io_control(volume.get(), code, {}, 0);
    if (!reply) return fail(reply.error());
    return {};
}

// The first difference between the card judged at review time and the fresh one.
std::optional<std::string_view> identity_difference(const DiskIdentity& reviewed,
                                                    const DiskIdentity& fresh) {
    if (reviewed.size_bytes != fresh.size_bytes) return "the target's size";
    // A change in either sector size counts: 512 logical and 4096 physical against 4096 and 4096
    // is a difference. Size is compared before this, so a disk that differs in both is reported by
    // its size.
    if (reviewed.logical_sector_bytes != fresh.logical_sector_bytes ||
        reviewed.physical_sector_bytes != fresh.physical_sector_bytes)
        return "the target's sector size";
    if (reviewed.serial != fresh.serial) return "the target's serial";
    return std::nullopt;
}

// The safety rules with fresh data: the fresh card and volumes, or why the clone may not go on.
std::expected<RecheckPassed, PrepareError> recheck(const PrepareRequest& request) {
    RecheckResult result = recheck_target(request.target, request.source, request.override_flags);
    if (auto* refused = std::get_if<RecheckRefused>(&result)) {
        // Objections that no flag can clear come first in the message, then those that still lack
        // their flag.
        std::vector<Objection> all = refused->unclearable;
        all.insert(all.end(), refused->uncleared.begin(), refused->uncleared.end());
        return std::unexpected(refused_on_recheck(all));
    }
    if (auto* unopened = std::get_if<RecheckOpenFailure>(&result))
        return std::unexpected(disk_will_not_open(unopened->number, unopened->error));
    // The two failures have returned by now; std::get would throw on anything but a pass. The card
    // and the volume list are moved out, not copied.
    return std::move(std::get<RecheckPassed>(result));
}

std::expected<VolumeLock, PrepareError> lock_and_dismount(const VolumeInfo& volume) {
    std::string label = volume_label(volume);
    auto handle = open_device(volume_device_path(volume), read_write, 0);
    if (!handle) return std::unexpected(volume_will_not_lock(label, handle.error()));
    // The lock belongs to the handle, and Windows refuses it while others hold files open on the
    // volume. Dismounting comes second, so that nobody can mount the volume again in between. If
    // either call fails, the handle closes on return and the lock goes with it.
    if (auto locked = volume_control(*handle, sys::FSCTL_LOCK_VOLUME); !locked)
        return std::unexpected(volume_will_not_lock(label, locked.error()));
    if (auto dismounted = volume_control(*handle, sys::FSCTL_DISMOUNT_VOLUME); !dismounted)
        return std::unexpected(volume_will_not_dismount(label, dismounted.error()));
    return VolumeLock{std::move(label), std::move(*handle)};
}

}  // namespace

// Reads the disk's state and prints, changing nothing. The read-only notice is independent of the
// first one, so an offline disk can get both. `say` is called without a test here and in the
// functions below, so it must not be empty.
void announce_target(std::uint32_t target, const SayLine& say) {
    say("");
    if (is_offline(target)) {
        say(fmt::format("disk:{} is offline.", target));
        say("  No mounted volumes to lock. It is left offline afterwards.");
    } else {
        say(fmt::format("Locking and dismounting the volumes on disk:{}...", target));
    }
    if (is_read_only(target)) {
        say(fmt::format("disk:{} is marked read-only by Windows.", target));
        say("  Windows applies this to a disk whose GPT identity duplicates");
        say("  another disk on the system. Disk Management reports it only as");
        say("  'Offline'. Cleared for the duration of the clone, then restored.");
    }
}

std::expected<TargetLease, PrepareError> prepare_target(const PrepareRequest& request,
                                                        const SayLine& say, const ShowStep& step) {
    const std::uint32_t number = request.target;

    announce_step(step, "re-checking safety rules");
    auto fresh = recheck(request);
    if (!fresh) return std::unexpected(std::move(fresh.error()));

    announce_step(step, "reading the target disk attributes");
    // These readings choose which volumes to lock and which steps to show. The changes further
    // down rest on a new reading through the opened handle.
    const bool was_offline = is_offline(number);
    const bool read_only = is_read_only(number);

    // Declared before the guard, so that on a failure the attributes are restored first and
    // the locks released after.
    std::vector<VolumeLock> locks;
    if (!was_offline) {
        for (const VolumeInfo& volume : fresh->volumes) {
            if (!lies_on_disk(volume, number)) continue;
            announce_step(step, fmt::format("locking and dismounting {}", volume_label(volume)));
            auto lock = lock_and_dismount(volume);
            // Volumes locked in earlier rounds are released as `locks` goes out of scope.
            if (!lock) return std::unexpected(std::move(lock.error()));
            locks.push_back(std::move(*lock));
        }
    }

    if (read_only) announce_step(step, "clearing the target read-only attribute");
    announce_step(step,
                  was_offline ? "confirming the target is offline" : "taking the target offline");
    auto disk = open_device(physical_drive_path(number), read_write, 0);
    if (!disk) return std::unexpected(disk_will_not_open(number, disk.error()));
    // From here on every way out puts the attributes back.
    AttributeGuard guard(std::move(*disk));

    auto attributes = read_disk_attributes(guard.disk());
    // Attributes that cannot be read count as not offline, so the disk is told to go offline
    // rather than assumed to be.
    if (!attributes || !(*attributes & sys::DISK_ATTRIBUTE_OFFLINE)) {
        if (auto ok = change_disk_attributes(guard.disk(), sys::DISK_ATTRIBUTE_OFFLINE, true); !ok)
            return std::unexpected(will_not_go_offline(number, ok.error()));
        // Noted only after the change succeeded: the guard undoes what it was told of, and
        // finish_target() later asks it whether this run took the disk offline.
        guard.note_took_offline();
    }
    // Tests the reading made before the disk went offline; a failed reading skips this step.
    if (attributes && (*attributes & sys::DISK_ATTRIBUTE_READ_ONLY)) {
        if (auto ok = change_disk_attributes(guard.disk(), sys::DISK_ATTRIBUTE_READ_ONLY, false);
            !ok)
            return std::unexpected(write_protected(number, ok.error()));
        // Noted before the second reading, so that the return below also leaves the attribute to
        // the guard.
        guard.note_cleared_read_only();
        // Some enclosures and policies put the attribute straight back.
        auto again = read_disk_attributes(guard.disk());
        if (again && (*again & sys::DISK_ATTRIBUTE_READ_ONLY))
            return std::unexpected(
                write_protected(number, win32_error(win32::ERROR_WRITE_PROTECT)));
    }

    announce_step(step, "re-checking the target after locking");
    // The first check ran while the volumes were still in use and the disk could still be
    // exchanged. This one sees the state that the copy will meet, and its card is compared with
    // the one judged at review time, not with the first check's.
    auto locked = recheck(request);
    if (!locked) return std::unexpected(std::move(locked.error()));
    if (auto changed = identity_difference(request.reviewed, locked->target))
        return std::unexpected(identity_changed(*changed));

    announce_step(step, "opening the target for writing");
    auto writer = open_device(physical_drive_path(number), read_write,
                              sys::FILE_FLAG_NO_BUFFERING | sys::FILE_FLAG_WRITE_THROUGH);
    if (!writer) return std::unexpected(disk_will_not_open(number, writer.error()));

    for (const VolumeLock& lock : locks)
        say(fmt::format("  locked and dismounted {}", lock.label));
    if (locks.empty() && !was_offline) say("  no mounted volumes to lock");
    say(fmt::format("disk:{} is offline for the duration.", number));

    // The checks that can refuse the target are behind us. Until here a failure made the guard put
    // everything back; from now on `online_after` decides whether the disk comes online when the
    // lease goes.
    guard.settle(request.online_after);
    TargetLease lease;
    lease.number = number;
    lease.volume_locks = std::move(locks);
    // Read before the card is moved into the lease. Both values come from the check made under the
    // locks, so the writer's bounds match the disk as it was last seen.
    const std::uint64_t size = locked->target.size_bytes;
    const std::uint32_t sector = locked->target.logical_sector_bytes;
    lease.identity = std::move(locked->target);
    lease.volumes = std::move(locked->volumes);
    // A second handle lets a second write run while one is in progress; without it the copy
    // writes one chunk at a time.
    auto beside = open_device(writer->path(), writer->access(), writer->flags());
    lease.writer = std::make_unique<PhysicalTarget>(
        std::move(*writer), beside ? std::optional(std::move(*beside)) : std::nullopt,
        std::move(guard), size, sector);
    return lease;
}

TargetFinish finish_target(TargetLease lease, bool online_after, const SayLine& say) {
    const std::uint32_t number = lease.number;
    // A reference into the lease, valid until the lease goes at the end of this function.
    AttributeGuard& guard = lease.writer->guard();
    // Comes before the online or offline decision, so it holds for each way out below. A failure
    // is only a warning, as the copy is already written.
    if (auto ok = guard.restore_read_only(); !ok)
        say(fmt::format("warning: the read-only attribute of disk:{} could not be set again: {}",
                        number, ok.error().message()));
    TargetFinish finish;
    const auto identity_paragraph = [&] {
        say("  The clone carries the source's disk and partition GUIDs. Windows");
        say("  does not permit two disks to claim the same identity: bringing");
        say("  this one online beside its source makes Windows renumber the");
        say("  clone, while the clone's BCD still references the original GUIDs.");
        say("  Result: 0xc000000e at winload.efi on boot.");
    };
    // Example: a disk offline before the run, finished with --online-after, has took_offline()
    // false and ends here, still offline.
    if (online_after && !guard.took_offline()) {
        // As its announcement said, a disk found offline is left so; it gets the reason, not
        // the identity paragraph meant for a disk taken offline by this run.
        guard.settle(false);
        finish.left_offline = true;
        say(fmt::format("disk:{} left offline: it was offline before this run, and", number));
        say("  --online-after brings online only a disk that the run itself took offline.");
        return finish;
    }
    if (online_after) {
        if (auto ok = guard.bring_online(); !ok) {
            say(fmt::format("warning: disk:{} could not be brought back online: {}", number,
                            ok.error().message()));
            // The disk could not be brought online, so the run record counts it as left offline.
            finish.left_offline = true;
        } else {
            say(fmt::format("disk:{} brought back online, as requested.", number));
            say("  Windows may rewrite this disk's GUIDs to resolve the collision");
            say("  with its source. The clone would then not boot.");
        }
        return finish;
    }
    // Replaces the choice made during preparation, so that the guard does not bring the disk
    // online when the lease goes.
    guard.settle(false);
    // A disk that came back online during the copy is taken offline again; one that will not
    // go is said to be online, never "left offline".
    const auto attributes = read_disk_attributes(guard.disk());
    if (attributes && !(*attributes & sys::DISK_ATTRIBUTE_OFFLINE)) {
        if (auto off = change_disk_attributes(guard.disk(), sys::DISK_ATTRIBUTE_OFFLINE, true);
            !off) {
            say(fmt::format("warning: disk:{} is ONLINE: it came back online during the copy and "
                            "could not be taken offline again: {}",
                            number, off.error().message()));
            identity_paragraph();
            say("  Take it offline now (Disk Management, right-click, Offline) or detach it.");
            // Here left_offline keeps its initial false, because the disk is still online.
            return finish;
        }
        say(fmt::format("disk:{} came back online during the copy and was taken offline again.",
                        number));
    }
    finish.left_offline = true;
    say(fmt::format("disk:{} left OFFLINE to protect its identity.", number));
    identity_paragraph();
    say("  To boot it elsewhere: shut down or detach the disk first.");
    say("  To use it on this machine: Disk Management, right-click, Online.");
    // The lease goes here: the writer and its guard, then the volume locks.
    return finish;
}

}  // namespace kd
