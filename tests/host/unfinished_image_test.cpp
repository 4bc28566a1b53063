// What a run leaves when it does not finish: an image is written under its partial name and
// takes its final name only once it is finished and verified, verification reads the finished
// file rather than the writer's memory, and sources that are no image files are refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/qcow2/qcow2_layout.h"
#include "core/vmdk/vmdk_layout.h"
#include "tests/support/clone_machine.h"
#include "tests/support/native_file.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_folder.h"
#include "tests/support/tool_run.h"

namespace kd {
namespace {

namespace fs = std::filesystem;

struct Target {
    std::string name;
    std::vector<std::string> extra;
};

const std::vector<Target> every_format = {
    {"a.img", {}},  {"a.vhdx", {}}, {"a.vhd", {}}, {"f.vhd", {"--format", "vhd-fixed"}},
    {"a.vmdk", {}}, {"f.vmdk", {"--format", "vmdk-flat"}}, {"a.vdi", {}}, {"a.qcow2", {}},
    {"a.hdd", {}}, {"c.qcow2", {"--compress"}}, {"s.vmdk", {"--format", "vmdk-stream"}},
};

test::ProgramRun run(const test::BlankDiskMachine& m, std::vector<std::string> args) {
    return test::run_program_captured(args, {{"KORVADISK_HOST", m.host()}});
}

void kill_once_there(const test::BlankDiskMachine& m, const std::vector<std::string>& args,
                     const fs::path& appears, int settle_ms) {
    test::kill_once_there({{"KORVADISK_HOST", m.host()}}, args,
                          [&] { return fs::exists(appears); }, settle_ms);
}

// Killed right after the file was created, mid-copy, or while the finished file is being
// flushed (before the layout check and verification), every format leaves only its partial
// name: neither qemu-img nor `inspect` finds an image under the final name, and `inspect`
// refuses the partial one.
TEST(UnfinishedImage, AKilledRunLeavesNothingUnderTheFinalName) {
    test::BlankDiskMachine large(std::uintmax_t{16} << 30);
    // The flush that completes each format's file waits, announcing itself with "stalled".
    std::string stalls;
    for (const Target& t : every_format) {
        // The data file is what a flat VMDK and a Parallels bundle flush last.
        const std::string flushed =
            t.name == "f.vmdk"   ? "d/f-flat.vmdk.partial"
            : t.name == "a.hdd" ? "d/a.hdd.partial/disk.hds"
                                : "d/" + t.name + ".partial";
        stalls += std::string(stalls.empty() ? "" : ", ") + R"({"file": ")" + flushed +
                  R"(", "duration_ms": 60000, "marker": "stalled"})";
    }
    test::BlankDiskMachine small(std::uintmax_t{64} << 20, R"({"flush_stalls": [)" + stalls + "]}");
    struct Point {
        const char* name;
        const test::BlankDiskMachine& machine;
        int settle_ms;
        bool at_finish;
    };
    const Point points[] = {
        {"after creation", large, 0, false},
        {"mid-copy", large, 400, false},
        {"at finish", small, 100, true},
    };
    for (const Point& point : points) {
        const test::BlankDiskMachine& machine = point.machine;
        for (const Target& t : every_format) {
            SCOPED_TRACE(std::string(point.name) + " " + t.name);
            const fs::path final_path = machine.path("d/" + t.name);
            const fs::path partial = machine.path("d/" + t.name + ".partial");
            fs::remove_all(partial);
            fs::remove_all(machine.path("stalled"));
            fs::remove_all(machine.path("d/f-flat.vmdk.partial"));
            std::vector<std::string> args = {"clone", "--from", "disk:2", "--to",
                                             final_path.string()};
            args.insert(args.end(), t.extra.begin(), t.extra.end());
            kill_once_there(machine, args, point.at_finish ? fs::path(machine.path("stalled")) : partial,
                            point.settle_ms);
            EXPECT_TRUE(fs::exists(partial));
            EXPECT_FALSE(fs::exists(final_path));
            EXPECT_NE(test::run_tool({"qemu-img", "info", final_path.string()}).status, 0);
            EXPECT_NE(run(machine, {"inspect", final_path.string()}).status, 0);
            const auto refused = run(machine, {"inspect", partial.string()});
            EXPECT_NE(refused.status, 0);
            EXPECT_NE((refused.out + refused.err).find("is an unfinished image"),
                      std::string::npos)
                << refused.out << refused.err;
            // The next run to the same name refuses the leftover instead of overwriting it.
            const auto again = run(machine, args);
            EXPECT_NE(again.status, 0);
            EXPECT_NE(again.out.find(".partial already exists."), std::string::npos) << again.out;
            EXPECT_TRUE(fs::exists(partial));
        }
    }
}

// An ending after data was written names the partial file and keeps it; an ending before
// anything was copied removes it; a finished and verified image has only its final name.
TEST(UnfinishedImage, EachEndingSaysWhatItLeft) {
    struct Case {
        std::string label, faults;
        int status;
        std::string words;
        bool partial_kept, final_made;
    };
    const std::vector<Case> cases = {
        // An image is written only where there is data: the writes of 64 KiB and more count.
        {"Ctrl+C after some data", R"({"ctrl_c": {"after_transfers": 2, "on": "write",
                                                   "min_bytes": 65536}})",
         5, ".partial is incomplete.", true, false},
        {"the first read fails", R"({"io_errors": [{"disk": 0, "offset": 0, "on": "read"}]})", 1,
         ".partial was removed: nothing had been copied into it.", false, false},
        {"completed", "", 0, "is written and closed.", false, true},
    };
    for (const Case& c : cases) {
        for (const std::string name : {"x.qcow2", "x.vhdx"}) {
            SCOPED_TRACE(c.label + " " + name);
            test::BlankDiskMachine machine(64 << 20, c.faults);
            const fs::path final_path = machine.path("d/" + name);
            const auto ran = run(machine, {"clone", "--from", "disk:0", "--to", final_path.string()});
            EXPECT_EQ(ran.status, c.status) << ran.out << ran.err;
            EXPECT_NE(ran.out.find(c.words), std::string::npos) << ran.out;
            EXPECT_EQ(fs::exists(machine.path("d/" + name + ".partial")), c.partial_kept);
            EXPECT_EQ(fs::exists(final_path), c.final_made);
        }
    }
}

// Ctrl+C during verification: the copy and the layout check are complete, so the run says that
// only verification stopped (not that the target holds a partial copy), and the image keeps its
// partial name because nothing confirmed it.
TEST(UnfinishedImage, CtrlCDuringVerificationEndsVerifyCancelled) {
    // Four 8 MiB chunks are read and written; the fifth large read is verification's first
    // source chunk (the image is read back in smaller pieces), read before it is compared.
    test::BlankDiskMachine machine(64 << 20, R"({"ctrl_c": {"after_transfers": 5, "on": "read"}})");
    std::vector<std::byte> data(32 << 20);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::byte>(i % 251 + 1);
    test::write_native_file(machine.path("d/src.img"), 0, data);
    const auto ran = run(machine, {"clone", "--from", machine.path("d/src.img"), "--to",
                                   machine.path("d/t.img")});
    EXPECT_EQ(ran.status, 5) << ran.out << ran.err;
    EXPECT_NE(ran.out.find("Verification stopped by operator after 8.0 MiB of 32.0 MiB."),
              std::string::npos)
        << ran.out;
    EXPECT_EQ(ran.out.find("part of its previous contents"), std::string::npos) << ran.out;
    EXPECT_EQ(machine.log()["outcome"], "verify-cancelled");
    EXPECT_EQ(machine.log()["verified"], false);
    EXPECT_TRUE(fs::exists(machine.path("d/t.img.partial")));
    EXPECT_FALSE(fs::exists(machine.path("d/t.img")));
}

// A sparse 4 GiB source with data in three places, so that the index tables of a qcow2 (512 MiB
// each) and a sparse VMDK (32 MiB each) that hold data are apart and each is written on its own.
// The write of the table for the middle data is lost: the image reads zeros there, which only a
// reading of the finished file can find.
TEST(UnfinishedImage, VerificationReadsTheFinishedFileNotTheWritersTables) {
    constexpr std::uint64_t size = std::uint64_t{4} << 30;
    constexpr std::uint64_t middle = std::uint64_t{1126} << 20;
    struct Case {
        std::string name;
        std::uint64_t table_offset, table_bytes;
    };
    const Qcow2Layout q = *qcow2_layout(size);
    const VmdkLayout v = *vmdk_layout(size);
    const std::vector<Case> cases = {
        {"lost.qcow2", (q.first_l2_cluster() + middle / (512 << 20)) * qcow2_cluster_bytes,
         qcow2_cluster_bytes},
        {"lost.vmdk", v.tables_sector * 512 + middle / (32 << 20) * vmdk_table_bytes,
         vmdk_table_bytes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string faults = R"({"dropped_writes": [{"file": "d/)" + c.name +
                                   R"(.partial", "offset": )" + std::to_string(c.table_offset) +
                                   R"(, "length": )" + std::to_string(c.table_bytes) + "}]}";
        test::BlankDiskMachine machine(64 << 20, faults);
        const fs::path source = machine.path("source.img");
        test::write_file_text(source, "");
        fs::resize_file(source, size);
        ASSERT_EQ(test::run_tool({"sh", "-c",
                                  "printf 'label: gpt\\n,,\\n' | sfdisk -q '" + source.string() +
                                      "'"})
                      .status,
                  0);
        std::vector<std::byte> data(1 << 20);
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<std::byte>(i * 7 + 1);
        test::write_native_file(source, middle, data);

        const fs::path final_path = machine.path("d/" + c.name);
        const auto ran = run(machine, {"clone", "--from", source.string(), "--to",
                                       final_path.string()});
        EXPECT_EQ(ran.status, 3) << ran.out << ran.err;
        EXPECT_NE(ran.out.find("VERIFY FAILED. The target differs from the source at byte " +
                               std::to_string(middle)),
                  std::string::npos)
            << ran.out;
        EXPECT_EQ(machine.log()["outcome"], "verify-mismatch");
        EXPECT_FALSE(fs::exists(final_path));
        EXPECT_TRUE(fs::exists(machine.path("d/" + c.name + ".partial")));
    }
}

// A pipe, a device and an empty file are no disk images: each is refused at once, as any other
// file that is no image is, by `inspect` and as a clone's source, and nothing waits on a pipe
// nobody writes to.
TEST(UnfinishedImage, SourcesThatAreNoImageFilesAreRefusedAtOnce) {
    test::BlankDiskMachine machine(64 << 20);
    const fs::path fifo = machine.path("d/pipe.img");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path empty = machine.path("d/empty.img");
    test::write_file_text(empty, "");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {fifo.string(), "is not a disk image: it is a pipe, not a file."},
        {"/dev/null", "is not a disk image: it is a device, not a file."},
        {empty.string(), "is empty (0 bytes), so it holds no disk image."},
    };
    for (const auto& [path, words] : cases) {
        SCOPED_TRACE(path);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"inspect", path},
              std::vector<std::string>{"clone", "--from", path, "--to",
                                       machine.path("d/out.qcow2")}}) {
            const auto started = std::chrono::steady_clock::now();
            const auto ran = run(machine, args);
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
            EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
            EXPECT_NE((ran.out + ran.err).find(words), std::string::npos) << ran.out << ran.err;
        }
    }
    EXPECT_FALSE(fs::exists(machine.path("d/out.qcow2.partial")));
}

}  // namespace
}  // namespace kd
