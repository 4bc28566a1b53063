/*
 * Runs the probe against a described machine with one disk and one volume lying on it, and
 * compares the whole failure text, line and hint. Each case injects at most one error or state
 * into the description, so it shows which step of the probe answers. The probe gets a hand-built
 * volume entry rather than an enumerated one, and runs twice to show that the first run left no
 * lock behind.
 */
#include "core/volume/probe_target.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/described_machine.h"

namespace kd {

// googletest finds this by argument-dependent lookup, so it has to stay in kd, outside the unnamed
// namespace; failed comparisons then print both texts.
void PrintTo(const WritabilityFailure& f, std::ostream* out) {
    *out << f.line << " / " << f.hint;
}

namespace {

constexpr const char* volume = R"(\\?\Volume{6b640000-0000-4000-8000-0000000000aa}\)";

TEST(ProbeTarget, TellsWhatKeepsADiskFromBeingWritten) {
    testing::DescribedMachine bare("");
    auto texts = bare.start();  // the machine's texts for the errors
    const std::string denied = win32_error(win32::ERROR_ACCESS_DENIED).message();
    const std::string offline_hint =
        "take the disk offline in Disk Management (diskmgmt.msc): right-click the disk, Offline.";
    // disk and volume are JSON fragments put inside the disk's and the volume's object. Each
    // begins with a comma because it follows other members, and an empty one leaves the object as
    // it is.
    struct Case {
        const char* what;
        const char* disk;
        const char* volume;
        std::optional<WritabilityFailure> expected;
    };
    // The offline case also sets a lock error: its nullopt shows that the volume is never tried.
    // Codes 5 and 32 are ERROR_ACCESS_DENIED and ERROR_SHARING_VIOLATION, whose messages the
    // expected lines carry.
    const Case cases[] = {
        {"a free disk", "", "", std::nullopt},
        {"an offline disk has nothing to lock", R"(, "offline": true)", R"(, "lock_error": 5)",
         std::nullopt},
        {"a disk that will not open", R"(, "write_open_error": 5)", "",
         WritabilityFailure{"disk:1 cannot be opened for writing: " + denied,
                            "Run as administrator, and check nothing else has the disk open."}},
        {"a volume that will not open", "", R"(, "open_error": 32)",
         WritabilityFailure{fmt::format("{} cannot be opened for writing: {}", volume,
                                        win32_error(win32::ERROR_SHARING_VIOLATION).message()),
                            "Close whatever is using it, or " + offline_hint}},
        {"a volume in use", "", R"(, "lock_error": 5)",
         WritabilityFailure{
             fmt::format("{} is in use and will not lock: {}", volume, denied),
             "Close whatever holds it open (commonly Explorer, the search indexer, or "
             "antivirus), or " +
                 offline_hint}},
    };
    for (const Case& c : cases) {
        // Doubled braces come out of fmt as single JSON braces; the two plain {} take the
        // fragments.
        SCOPED_TRACE(c.what);
        testing::DescribedMachine machine(fmt::format(R"(
          "disks": [{{"number": 1, "image": "b.img"{}}}],
          "volumes": [{{"extents": [{{"disk": 1, "offset": 4096, "length": 8192}}],
                        "guid": "6b640000-0000-4000-8000-0000000000aa"{}}}])",
                                                      c.disk, c.volume));
        machine.disk("b.img", 512, 64);
        auto host = machine.start();
        // As the volume list reports it (a volume that will not open does not tell its extents).
        VolumeInfo on_target;
        // With no mount points set, the label falls back to this path, which is why the expected
        // lines name the volume with its trailing backslash.
        on_target.volume_path = volume;
        on_target.extents = {{1, 4096, 8192}};
        EXPECT_EQ(probe_target_writable(1, {on_target}), c.expected);
        // Nothing is left locked: a second probe answers the same.
        EXPECT_EQ(probe_target_writable(1, {on_target}), c.expected);
    }
}

}  // namespace
}  // namespace kd
