#include "cli/commands/clone_review.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/vdisk/virtual_disk.h"
#include "platform/virtual_disk.h"
#include "tests/support/described_machine.h"
#include "tests/support/temp_folder.h"

namespace kd {
namespace {

// Stands in for the copy-plan builder of a disk source.
struct StandInPlan : DiskPlanBuilder {
    // When set, build fails with this text; when empty, it succeeds.
    std::optional<std::string> error;
    // Empty until build is called, so it tells both whether a plan was asked for and with which
    // gap.
    std::optional<std::uint64_t> built_with_gap;
    std::expected<void, std::string> build(const CloneRequest&, const DiskIdentity&,
                                           const std::vector<VolumeInfo>&, std::uint64_t gap,
                                           AuditRecord&) override {
        // Recorded before the error is looked at, so a build that fails still counts as a call.
        built_with_gap = gap;
        if (error) return std::unexpected(*error);
        return {};
    }
};

// Disk 0 holds the system volume "/" (and so the test program and everything outside the
// machine's folder); disk 1 holds the BitLocker-protected volume "src"; disk 2 is a removable
// stick; disk 3 a plain disk with the volume "data".
class CloneReview : public ::testing::Test {
  protected:
    CloneReview()
        : machine_(R"(
      "executable_path": "exe/Korvadisk.exe",
      "system_drive": "/",
      "disks": [{"number": 0, "image": "d0.img"},
                {"number": 1, "image": "d1.img", "serial": "SRC1"},
                {"number": 2, "image": "d2.img", "removable": true, "bus": "USB"},
                {"number": 3, "image": "d3.img", "serial": "SER3"}],
      "volumes": [{"extents": [{"disk": 0, "offset": 0, "length": 32768}], "mount_points": ["/"]},
                  {"extents": [{"disk": 1, "offset": 0, "length": 32768}], "mount_points": ["src"],
                   "bitlocker": {"conversion": 1, "protection": 1}},
                  {"extents": [{"disk": 3, "offset": 0, "length": 32768}],
                   "mount_points": ["data"]}])") {
        // Images and mount folders are made before start(), since the description above refers to
        // them by name. pc.img is not in that description: it has no disk number and serves only
        // as an image file to clone from.
        for (const char* name : {"d0.img", "d1.img", "d2.img", "d3.img", "pc.img"})
            machine_.disk(name, 512, 2048);
        for (const char* folder : {"src", "data", "exe"})
            std::filesystem::create_directories(machine_.folder() / folder);
        host_ = machine_.start();
    }

    std::string path(const char* name) const { return (machine_.folder() / name).string(); }

    // Runs the review; returns what it printed.
    std::string review(const CloneRequest& request, ReviewOutcome& outcome) {
        ::testing::internal::CaptureStdout();
        // plan_ keeps its state from one call to the next. outcome is overwritten, which destroys
        // whatever an earlier review left in it.
        outcome = review_clone(request, plan_);
        return ::testing::internal::GetCapturedStdout();
    }

    // Declared before host_ and so destroyed after it: the machine outlasts the host that was
    // started from it.
    testing::DescribedMachine machine_;
    std::unique_ptr<sys::ScopedHost> host_;
    StandInPlan plan_;
};

// dry_run, yes and target_serial keep their defaults; a test that needs them sets them on the
// returned request.
CloneRequest request(std::string from, std::string to, std::vector<std::string> flags = {}) {
    CloneRequest r;
    r.source = std::move(from);
    r.target = std::move(to);
    r.override_flags = std::move(flags);
    return r;
}

TEST_F(CloneReview, AnImageIntoItsOwnSourceIsRefusedHoweverItsPathIsSpelled) {
    const auto before = std::filesystem::current_path();
    // The bare name pc.vhdx lies on disk 1 only because the working directory is src. The other
    // spelling starts in data, the mount point of disk 3, and comes back to src, so a check that
    // went by the start of the text would pick the wrong disk.
    std::filesystem::current_path(machine_.folder() / "src");
    for (const std::string& to : {std::string("pc.vhdx"), path("data/../src/pc.vhdx")}) {
        SCOPED_TRACE(to);
        // A default ReviewOutcome already holds the int 0, so holding an int proves little by
        // itself; the status 2 is what shows the refusal.
        ReviewOutcome outcome;
        const std::string out = review(request("disk:1", to), outcome);
        ASSERT_TRUE(std::holds_alternative<int>(outcome));
        EXPECT_EQ(std::get<int>(outcome), 2);
        EXPECT_NE(out.find("It would be growing inside its own source."), std::string::npos) << out;
    }
    std::filesystem::current_path(before);
}

// Expected statuses: 2 for a refusal or a missing confirmation, 1 when something could not be
// opened or built, 0 for a completed dry run.
TEST_F(CloneReview, EndingsBeforeTheCopy) {
    struct Case {
        const char* name;
        CloneRequest request;
        // Becomes plan_.error, so it matters only to a request that gets as far as building the
        // plan.
        std::optional<std::string> plan_error;
        int status;
        std::string printed;  // a run of lines the output holds
    };
    // Disk 2 is removable, so without the flag this request would end in the refusal of the case
    // before it and never reach the dry-run stop.
    CloneRequest dry = request("disk:1", "disk:2", {"--allow-removable"});
    dry.dry_run = true;
    // Disk 3 is fixed, so the flag has no objection to clear. The expected text still names the
    // flag but goes straight on to the --yes message, with no list of accepted objections between
    // them.
    CloneRequest yes_alone = request("disk:1", "disk:3", {"--allow-removable"});
    yes_alone.yes = true;
    // A leading line break in an expected text ties it to the start of a line. The texts for
    // missing disks stop after the colon, and the one for a missing image after "error: ", so the
    // wording of the underlying error is left open.
    const Case cases[] = {
        {"same disk",
         request("disk:1", "disk:1"),
         {},
         2,
         "\nREFUSED. These cannot be overridden by any flag:\n"
         "  - source and target are both disk:1.\n"},
        {"image inside its own source",
         request("disk:1", path("src/pc.vhdx")),
         {},
         2,
         "\nREFUSED. This cannot be overridden by any flag:\n"
         "  - the image would be written to disk:1, which is the disk being copied. It would be "
         "growing inside its own source.\n"},
        {"removable without its flag",
         request("disk:1", "disk:2"),
         {},
         2,
         "\nREFUSED. Each of these needs its own flag:\n"
         "  - disk:2 is removable media.\n"
         "    clear with --allow-removable\n"},
        {"removable with its flag, dry run",
         dry,
         {},
         0,
         "\nPLAN\n"
         "  Copy disk:1 onto disk:2.\n"
         "  Every byte currently on disk:2 would be lost, including:\n"
         "    (no mounted volumes)\n"
         "  Objection cleared by --allow-removable.\n"
         "\n"
         "  Accepted objections:\n"
         "    - disk:2 is removable media.\n"
         "\n--dry-run: stopped before confirmation. No changes were made.\n"},
        {"a flag for a fixed disk, --yes alone",
         yes_alone,
         {},
         2,
         "  Every byte currently on disk:3 would be lost, including:\n"
         "    " +
             path("data/") +
             "\n"
             "  Objection cleared by --allow-removable.\n"
             "\n--yes requires --target-serial. It is deliberately not enough on its own.\n"
             "\nNot confirmed. No changes were made.\n"},
        {"copy plan fails", request("disk:1", "disk:3"), "no snapshot of src", 1,
         "\nerror: no snapshot of src\n"},
        {"source disk missing",
         request("disk:9", "disk:3"),
         {},
         1,
         "error: could not open disk:9: "},
        {"target disk missing",
         request("disk:1", "disk:8"),
         {},
         1,
         "error: could not open disk:8: "},
        {"source image missing", request(path("none.img"), "disk:3"), {}, 1, "\nerror: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Assigned for every case, even when empty; otherwise the failure set for "copy plan
        // fails" would carry over into the cases after it.
        plan_.error = c.plan_error;
        ReviewOutcome outcome;
        const std::string out = review(c.request, outcome);
        ASSERT_TRUE(std::holds_alternative<int>(outcome));
        EXPECT_EQ(std::get<int>(outcome), c.status);
        EXPECT_NE(out.find(c.printed), std::string::npos) << out;
    }
}

TEST_F(CloneReview, ConfirmedDiskTargetWithEncryptedSource) {
    CloneRequest r = request("disk:1", "disk:3");
    r.yes = true;
    // Differs from the reported SER3 in case and outer spaces, which serial_matches ignores, so
    // --yes is accepted and nothing has to be typed.
    r.target_serial = " ser3 ";
    ReviewOutcome outcome;
    const std::string out = review(r, outcome);
    ASSERT_TRUE(std::holds_alternative<ReviewResult>(outcome)) << out;
    const ReviewResult& result = std::get<ReviewResult>(outcome);
    EXPECT_TRUE(result.confirmed);
    EXPECT_EQ(result.target.disk->number, 3u);
    // The gap expected for a disk target, 1 MiB as a number; the image target in the next test
    // gets 16384, a 64th of it.
    EXPECT_EQ(plan_.built_with_gap, 1048576u);
    // Present because src, the volume on disk 1, is described with BitLocker conversion and
    // protection both 1.
    EXPECT_NE(result.record.find("source_encrypted"), nullptr);
    EXPECT_EQ(std::get<std::string>(result.record.find("command")->v),
              "clone --from disk:1 --to disk:3");
    // The machine description gives neither a computer name nor a user, so these two values come
    // from elsewhere in the test host.
    EXPECT_EQ(std::get<std::string>(result.record.find("machine")->v), "KORVADISK-EMU");
    EXPECT_EQ(std::get<std::string>(result.record.find("user")->v), "Administrator");
    EXPECT_TRUE(out.starts_with("\nSOURCE  disk:1\n")) << out;
    // Each block is searched for separately, so their order is not checked; only the SOURCE
    // heading is tied to the very start of the output.
    for (const std::string& block : std::vector<std::string>{
             std::string("\nTARGET  disk:3   *** WOULD BE ENTIRELY OVERWRITTEN ***\n\n"),
             "\nENCRYPTED SOURCE - read this before relying on the clone\n  " + path("src/") +
                 "  encrypted, protection on\n\n  The copy is sector-level",
             "\n--yes accepted: --target-serial matches disk:3.\n",
         })
        EXPECT_NE(out.find(block), std::string::npos) << block << "\n---\n" << out;
}

TEST_F(CloneReview, ImageTargetIsNotConfirmedAndImageSourceBuildsNoPlan) {
    ReviewOutcome outcome;
    const std::string to = path("pc.vhdx");
    std::string out = review(request("disk:1", to), outcome);
    ASSERT_TRUE(std::holds_alternative<ReviewResult>(outcome)) << out;
    EXPECT_FALSE(std::get<ReviewResult>(outcome).confirmed);
    EXPECT_EQ(plan_.built_with_gap, 16384u);
    // The search text runs from the TARGET line straight into the encryption heading, so it also
    // proves that an image target gets the notice and that nothing is printed in between.
    EXPECT_NE(out.find("\nTARGET  " + to +
                       "\n\n  New file. An existing path is refused, not "
                       "overwritten.\n\nENCRYPTED SOURCE"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\nPLAN\n  Copy disk:1 into " + to +
                       ".\n  New file; nothing existing is overwritten.\n"),
              std::string::npos)
        << out;

    // The first review left 16384 here. Without the reset, the later check that no plan was built
    // would fail on that old value.
    plan_.built_with_gap.reset();
    CloneRequest from_image = request(path("pc.img"), "disk:3");
    // Ends the review with status 0 before disk 3 would have to be confirmed, which this test has
    // no way to do.
    from_image.dry_run = true;
    out = review(from_image, outcome);
    ASSERT_TRUE(std::holds_alternative<int>(outcome)) << out;
    EXPECT_EQ(std::get<int>(outcome), 0);
    EXPECT_FALSE(plan_.built_with_gap);
    EXPECT_TRUE(out.starts_with("\nSOURCE  " + path("pc.img") + "\n")) << out;
    // Disk 1 is still BitLocker-protected on this machine, so the missing notice shows that it
    // depends on the source being cloned, not on the disks present.
    EXPECT_EQ(out.find("ENCRYPTED"), std::string::npos);
}

TEST_F(CloneReview, DifferencingImageSourceIsRefused) {
    const std::string base = path("base.vhd"), child = path("child.vhd");
    // Makes a 1 MiB parent with 512-byte sectors. The returned value is a temporary that dies with
    // this statement, so whatever it holds is released before the child is created.
    ASSERT_TRUE(create_and_attach(base, 1 << 20, 512, 512).has_value());
    {
        sys::CreateVirtualDiskParameters p;
        // Naming a parent is what makes the child a differencing image, the property the review
        // has to refuse.
        p.parent_path = base;
        auto h = sys::host().create_virtual_disk(
            {sys::VIRTUAL_STORAGE_TYPE_DEVICE_VHD, sys::VIRTUAL_STORAGE_TYPE_VENDOR_MICROSOFT},
            child, 0, 0, 0, p);
        ASSERT_TRUE(h.has_value()) << h.error().message();
        // Takes ownership of the raw handle and closes it at the end of this block, so the child
        // is no longer held open when the review reads it.
        sys::OwnedHandle handle(*h);
    }
    ReviewOutcome outcome;
    const std::string out = review(request(child, "disk:3"), outcome);
    ASSERT_TRUE(std::holds_alternative<int>(outcome)) << out;
    EXPECT_EQ(std::get<int>(outcome), 2);
    EXPECT_TRUE(out.starts_with("\nrefused: " + child +
                                " depends on a parent image.\nOnly the changes since that parent "
                                "are in this file, so\nrestoring it alone would not produce a "
                                "working disk.\n"))
        << out;
}

}  // namespace
}  // namespace kd
