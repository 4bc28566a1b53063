/*
 * Runs preparation and finishing against a described machine with two image-backed disks, so no
 * real disk is involved. TargetMachine builds that machine, makes a request that matches it, and
 * records the console lines and progress steps. The tests compare those records, then read the
 * disk's attributes and try to lock its volumes to see what was really left behind. They cover a
 * full run, a disk found offline or read-only, a lease dropped without finishing, and failures at
 * several stages.
 */
#include "core/volume/prepare_target.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "core/win/disk_attributes.h"
#include "platform/volume_ioctl.h"
#include "tests/support/described_machine.h"

namespace kd {
namespace {

constexpr std::uint32_t read_write = sys::GENERIC_READ | sys::GENERIC_WRITE;
// The label form, with its closing backslash, as it appears in messages for the unmounted volume.
// held_device below is the same volume without the backslash, the form used to open it.
constexpr const char* held_volume = R"(\\?\Volume{6b640000-0000-4000-8000-0000000000aa}\)";

// Disk 0 holds the running system; disk 1, the target, holds a volume mounted at "t/data" and
// an unmounted one. `disk` and `second` are more fields of the target and its second volume.
struct TargetMachine {
    // The braces are doubled because the text is a fmt format string; the single pairs take `disk`
    // and `second`. Both land after an existing field, so a value must begin with a comma, as in
    // `, "offline": true`.
    explicit TargetMachine(const std::string& disk = "", const std::string& second = "")
        : machine(fmt::format(R"(
      "system_drive": "/",
      "disks": [{{"number": 0, "image": "a.img"}},
                {{"number": 1, "image": "b.img", "serial": "T-1"{}}}],
      "volumes": [{{"extents": [{{"disk": 0, "offset": 0, "length": 32768}}],
                    "mount_points": ["/"], "file_system": "NTFS"}},
                  {{"extents": [{{"disk": 1, "offset": 4096, "length": 8192}}],
                    "mount_points": ["t/data"], "file_system": "NTFS",
                    "guid": "6b640000-0000-4000-8000-0000000000bb"}},
                  {{"extents": [{{"disk": 1, "offset": 16384, "length": 8192}}],
                    "guid": "6b640000-0000-4000-8000-0000000000aa"{}}}])",
                              disk, second)) {
        // 64 sectors of 512 bytes make 32768 bytes. The target's volumes end at 4096 + 8192 =
        // 12288 and 16384 + 8192 = 24576, so both fit.
        machine.disk("a.img", 512, 64);
        machine.disk("b.img", 512, 64);
        host = machine.start();
    }

    // The label expected for the mounted volume: its mount point under the machine's folder, with
    // a closing slash.
    std::string mounted() const { return (machine.folder() / "t/data").string() + "/"; }

    PrepareRequest request(bool online_after = false) const {
        PrepareRequest r;
        r.target = 1;
        r.source = DiskSource{7, 512 * 64, {512, 512}};
        // Read from the running machine, so the identity check passes unless a test alters it. The
        // result is dereferenced unchecked, so disk 1 must be readable.
        r.reviewed = *query_disk(1);
        r.online_after = online_after;
        return r;
    }

    // Announces first, then prepares, so `lines` holds the output of both in order.
    std::expected<TargetLease, PrepareError> prepare(const PrepareRequest& r) {
        announce_target(r.target, say());
        return prepare_target(r, say(), [this](std::string_view s, std::string_view next) {
            // Both views are copied into one string, because they need not outlive the call. A
            // step reads like "taking the target offline / then copy".
            steps.push_back(std::string(s) + " / " + std::string(next));
        });
    }

    SayLine say() {
        // The returned function keeps a pointer to this object, so it must not be used after the
        // TargetMachine is gone.
        return [this](std::string_view line) { lines.emplace_back(line); };
    }

    testing::DescribedMachine machine;
    // Declared after `machine`, so it is destroyed before it.
    std::unique_ptr<sys::ScopedHost> host;
    std::vector<std::string> lines;
    std::vector<std::string> steps;
};

// Whether a volume of the target can be opened and locked by someone else (its lock released).
bool lockable(const std::string& volume_device) {
    // The open allows sharing, so the probe turns on the lock itself.
    auto h = sys::host().create_file(volume_device, read_write,
                                     sys::FILE_SHARE_READ | sys::FILE_SHARE_WRITE,
                                     sys::OPEN_EXISTING, 0);
    if (!h) return false;
    const bool locked =
        sys::host().device_io_control(*h, sys::FSCTL_LOCK_VOLUME, {}, 0).has_value();
    // The handle is a raw one and must be closed by hand. Closing it also releases a lock the
    // probe has just taken, so probing leaves the volume as it was.
    sys::host().close_handle(*h);
    return locked;
}
const std::string held_device = R"(\\?\Volume{6b640000-0000-4000-8000-0000000000aa})";
const std::string mounted_device = R"(\\?\Volume{6b640000-0000-4000-8000-0000000000bb})";

// Follows one online, writable disk from announcement to release, with the exact lines and steps.
// The two volumes are expected in the order in which the machine describes them.
TEST(PrepareTarget, LocksTakesOfflineAndLeavesTheDiskOffline) {
    TargetMachine m;
    auto lease = m.prepare(m.request());
    ASSERT_TRUE(lease) << lease.error().message;
    EXPECT_EQ(m.lines, (std::vector<std::string>{
                           "",
                           "Locking and dismounting the volumes on disk:1...",
                           "  locked and dismounted " + m.mounted(),
                           std::string("  locked and dismounted ") + held_volume,
                           "disk:1 is offline for the duration.",
                       }));
    EXPECT_EQ(m.steps, (std::vector<std::string>{
                           "re-checking safety rules / then copy",
                           "reading the target disk attributes / then copy",
                           "locking and dismounting " + m.mounted() + " / then copy",
                           std::string("locking and dismounting ") + held_volume + " / then copy",
                           "taking the target offline / then copy",
                           "re-checking the target after locking / then copy",
                           "opening the target for writing / then copy",
                       }));
    EXPECT_TRUE(lease->took_offline());
    EXPECT_FALSE(lease->was_read_only());
    EXPECT_EQ(lease->identity.serial, "T-1");
    EXPECT_TRUE(is_offline(1));
    // An unlocked volume would let the probe succeed, so a false result shows the lease is holding
    // it.
    EXPECT_FALSE(lockable(held_device));  // the lease holds the locks

    ImageSink& sink = *lease->writer;
    EXPECT_FALSE(sink.is_image());
    EXPECT_EQ(sink.size(), 512u * 64);
    // Offset 1024 and length 512 are whole sectors: the third sector of the disk.
    ASSERT_TRUE(sink.write_at(1024, std::vector<std::byte>(512, std::byte{0x5A})));
    ASSERT_TRUE(sink.check_offline(1024));
    EXPECT_EQ(sink.online_at(), std::nullopt);

    // Drops the preparation's lines, so that index 0 below is the first line of finishing.
    m.lines.clear();
    const TargetFinish finish = finish_target(std::move(*lease), false, m.say());
    EXPECT_TRUE(finish.left_offline);
    // One line for the state, five for the identity paragraph and two of advice make eight.
    ASSERT_EQ(m.lines.size(), 8u);
    EXPECT_EQ(m.lines[0], "disk:1 left OFFLINE to protect its identity.");
    EXPECT_EQ(m.lines[7], "  To use it on this machine: Disk Management, right-click, Online.");
    EXPECT_TRUE(is_offline(1));
    // The lease was moved into finish_target and ended there, so the same probe now succeeds.
    EXPECT_TRUE(lockable(held_device));  // released
}

// The final state depends on two things: what finish_target is asked for and whether this run took
// the disk offline. Bringing it online needs both.
TEST(PrepareTarget, FinishesOnlineOnlyWhenAskedAndThisRunTookItOffline) {
    struct Case {
        const char* disk;
        bool online_after;
        bool offline_afterwards;
        const char* first_line;
    };
    const Case cases[] = {
        {"", true, false, "disk:1 brought back online, as requested."},
        {"", false, true, "disk:1 left OFFLINE to protect its identity."},
        // It was offline before the run: it stays so, as the announcement said, and the
        // operator who asked for it online is told why.
        {R"(, "offline": true)", true, true,
         "disk:1 left offline: it was offline before this run, and"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.disk, c.online_after));
        TargetMachine m(c.disk);
        // The request leaves online_after at false in each case, so the outcome comes from the
        // argument given to finish_target.
        auto lease = m.prepare(m.request());
        ASSERT_TRUE(lease) << lease.error().message;
        m.lines.clear();
        const TargetFinish finish = finish_target(std::move(*lease), c.online_after, m.say());
        EXPECT_EQ(finish.left_offline, c.offline_afterwards);
        ASSERT_FALSE(m.lines.empty());
        EXPECT_EQ(m.lines[0], c.first_line);
        // Checked against the disk itself as well as the returned flag, so that the report and the
        // real state cannot drift apart.
        EXPECT_EQ(is_offline(1), c.offline_afterwards);
    }
}

TEST(PrepareTarget, AnOfflineDiskIsConfirmedNotLocked) {
    TargetMachine m(R"(, "offline": true)");
    auto lease = m.prepare(m.request());
    ASSERT_TRUE(lease) << lease.error().message;
    EXPECT_EQ(m.lines, (std::vector<std::string>{
                           "",
                           "disk:1 is offline.",
                           "  No mounted volumes to lock. It is left offline afterwards.",
                           "disk:1 is offline for the duration.",
                       }));
    // Index 2 follows the rule check and the attribute read directly, since an offline disk has no
    // locking steps in between.
    EXPECT_EQ(m.steps.at(2), "confirming the target is offline / then copy");
    // Found offline, not taken offline: this is what later stops finish_target from bringing it
    // online.
    EXPECT_FALSE(lease->took_offline());
    EXPECT_TRUE(lease->volume_locks.empty());
}

TEST(PrepareTarget, AReadOnlyDiskIsWritableForTheRunAndReadOnlyAgainAfterwards) {
    TargetMachine m(R"(, "read_only": true)");
    auto lease = m.prepare(m.request());
    ASSERT_TRUE(lease) << lease.error().message;
    // Just the first six lines are compared; the lines about locked volumes come after them.
    EXPECT_EQ(std::vector<std::string>(m.lines.begin(), m.lines.begin() + 6),
              (std::vector<std::string>{
                  "",
                  "Locking and dismounting the volumes on disk:1...",
                  "disk:1 is marked read-only by Windows.",
                  "  Windows applies this to a disk whose GPT identity duplicates",
                  "  another disk on the system. Disk Management reports it only as",
                  "  'Offline'. Cleared for the duration of the clone, then restored.",
              }));
    // Only the presence of the step is checked, not its place in the sequence.
    EXPECT_NE(std::ranges::find(m.steps, "clearing the target read-only attribute / then copy"),
              m.steps.end());
    EXPECT_TRUE(lease->was_read_only());
    // The lease remembers that the disk was read-only while the disk itself is writable for now.
    EXPECT_FALSE(is_read_only(1));
    EXPECT_TRUE(lease->writer->write_at(0, std::vector<std::byte>(512)));
    // Finishing online shows that the read-only attribute comes back on that path too, although
    // the request had not asked for online.
    finish_target(std::move(*lease), true, m.say());
    EXPECT_TRUE(is_read_only(1));
    EXPECT_FALSE(is_offline(1));
}

// A copy that fails or is cancelled drops the lease without finishing it: the read-only
// attribute comes back, and the disk comes online only when the request asked for it.
TEST(PrepareTarget, ADroppedLeaseRestoresTheAttributes) {
    for (bool online_after : {false, true}) {
        TargetMachine m(R"(, "read_only": true)");
        {
            // The inner block ends the lease while the machine is still running, so the checks
            // after it see what the guard's destructor did.
            auto lease = m.prepare(m.request(online_after));
            ASSERT_TRUE(lease) << lease.error().message;
            // A write has gone through before the drop, as in a copy that stops halfway.
            ASSERT_TRUE(lease->writer->write_at(4096, std::vector<std::byte>(4096)));
        }
        EXPECT_TRUE(is_read_only(1)) << online_after;
        // With online_after false the disk stays offline, and with true it is online again. The
        // read-only attribute and the locks are restored and released in both.
        EXPECT_EQ(is_offline(1), !online_after);
        EXPECT_TRUE(lockable(held_device));
    }
}

// Each case stops preparation at a chosen point and checks the kind, the whole message and the
// state left behind. The points run from the first rule check, before any lock, to the identity
// check, when the disk is already locked and offline.
TEST(PrepareTarget, FailuresPutBackWhatTheyChanged) {
    // Must exist before the table below is built, because the expected messages contain error
    // texts taken from it.
    TargetMachine texts;  // the machine's texts for the errors
    const Error denied = win32_error(win32::ERROR_ACCESS_DENIED);
    const Error gen_failure = win32_error(win32::ERROR_GEN_FAILURE);
    struct Case {
        const char* what;
        const char* disk;
        const char* second;
        std::string reviewed_serial;
        PrepareError::Kind kind;
        std::string message;
        bool read_only_afterwards;
    };
    // The two volume failures are set on the second volume, so the first is already locked and its
    // release is tested. Their codes 5 and 31 are ERROR_ACCESS_DENIED and ERROR_GEN_FAILURE,
    // matching `denied` and `gen_failure` above.
    const Case cases[] = {
        {"the second volume will not lock", "", R"(, "lock_error": 5)", "T-1",
         PrepareError::Kind::VolumeWillNotLock,
         fmt::format("volume {} would not lock: {}. Something still has it open; nothing has "
                     "been written.",
                     held_volume, denied.message()),
         false},
        {"it will not dismount", "", R"(, "dismount_error": 31)", "T-1",
         PrepareError::Kind::VolumeWillNotDismount,
         fmt::format("volume {} locked but would not dismount: {}", held_volume,
                     gen_failure.message()),
         false},
        {"removable, no flag", R"(, "removable": true)", "", "T-1",
         PrepareError::Kind::RefusedOnRecheck,
         "refused by a safety rule after re-checking:\n  - disk:1 is removable media.\n", false},
        {"swapped for another disk", "", "", "T-2", PrepareError::Kind::IdentityChanged,
         "the target's serial changed between the safety check and locking the target. Nothing "
         "has been written.",
         false},
        {"a write-protect switch", R"(, "read_only": true, "read_only_stays": true)", "", "T-1",
         PrepareError::Kind::WriteProtected,
         fmt::format("disk:1 is write protected: {}\nWindows sets the read-only attribute on a "
                     "disk whose GPT identity \nduplicates another disk on the system. Clearing "
                     "it was attempted and did \nnot hold, so something else is enforcing it: a "
                     "write-protect switch on the \nenclosure, or policy. Nothing has been "
                     "written.\nTo clear it manually, from an elevated prompt: diskpart, select "
                     "disk \n1, attributes disk clear readonly",
                     win32_error(win32::ERROR_WRITE_PROTECT).message()),
         true},
        {"writers are kept out of an offline disk", R"(, "offline": true, "write_open_error": 5)",
         "", "T-1", PrepareError::Kind::DiskWillNotOpen,
         fmt::format("disk:1 could not be opened: {}", denied.message()), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TargetMachine m(c.disk, c.second);
        PrepareRequest request = m.request(false);
        // The machine's disk has serial "T-1". A case with "T-2" therefore looks as if another
        // disk had taken the reviewed one's place, while the others match.
        request.reviewed.serial = c.reviewed_serial;
        auto lease = m.prepare(request);
        ASSERT_FALSE(lease);
        EXPECT_EQ(lease.error().kind, c.kind);
        EXPECT_EQ(lease.error().message, c.message);
        // As found: online unless it was offline before, and no lock left behind.
        EXPECT_EQ(is_offline(1), std::string_view(c.disk).find("offline") != std::string::npos);
        // True just for the write-protect case, where the attribute cannot be kept off.
        EXPECT_EQ(is_read_only(1), c.read_only_afterwards);
        // Probes the mounted volume, which is locked first. The other one is set to refuse locks
        // in one case, so it could not show whether a lock was left behind.
        EXPECT_TRUE(lockable(mounted_device));
    }
}

}  // namespace
}  // namespace kd
