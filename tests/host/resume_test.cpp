// A clone killed part way is continued with `clone --resume`: what the first run wrote is read
// again from the source and compared with its ledger, only what changed is written again, and
// the result is what an uninterrupted run makes. A resume onto anything but the recorded source
// and target is refused, and the target is left as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/support/clone_machine.h"
#include "tests/support/native_file.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_folder.h"
#include "tests/support/tool_run.h"

namespace kd {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uint64_t mib = 1 << 20;
constexpr std::uint64_t blank_size = 768 * mib;

// The blank machine with data on its disk 2 (read live, whole: no volume) in several places,
// and a disk 3 as large as disk 2 to clone onto.
class ResumeMachine {
  public:
    ResumeMachine() : m_(blank_size) {
        for (std::uint64_t at : {2 * mib, 100 * mib, 300 * mib, 500 * mib}) {
            std::vector<std::byte> data(40 * mib);
            for (std::size_t i = 0; i < data.size(); ++i)
                data[i] = static_cast<std::byte>((i * 7 + at / mib) % 251 + 1);
            test::write_native_file(m_.path("blank.img"), at, data);
        }
        test::write_file_text(m_.path("target.img"), "");
        fs::resize_file(m_.path("target.img"), blank_size);
        json host = json::parse(test::read_file_text(m_.host()));
        host["disks"].push_back({{"number", 3},
                                 {"image", "target.img"},
                                 {"bus", "SATA"},
                                 {"product", "Corsa HD 4000"},
                                 {"serial", "WX41A8C97777"}});
        fs::create_directories(m_.path("out"));
        test::write_file_text(m_.host(), host.dump(2));
    }

    std::string path(const std::string& name) const { return m_.path(name); }
    std::map<std::string, std::string> env() const {
        return {{"KORVADISK_HOST", m_.host()}, {"KORVADISK_CHECKPOINT_MS", "0"}};
    }
    test::ProgramRun run(const std::vector<std::string>& args) const {
        return test::run_program_captured(args, env());
    }
    json log() const { return m_.log(); }
    // The ledger a killed run left beside the executable, if any.
    std::optional<fs::path> ledger() const {
        for (const auto& e : fs::directory_iterator(m_.path("d/tools"))) {
            if (e.path().extension() == ".resume") return e.path();
        }
        return std::nullopt;
    }
    // Whether a ledger that records written chunks is there (a target that keeps stale writes
    // gets one before its first write).
    bool ledger_with_chunks() const {
        const auto l = ledger();
        if (!l) return false;
        const json j = json::parse(test::read_file_text(*l), nullptr, false);
        return j.is_object() && j.contains("chunks") && !j["chunks"].empty();
    }
    // Whether the run's debug trace (DEBUG_LOG=1) has reached `step`.
    bool traced(const std::string& step) const {
        for (const auto& e : fs::directory_iterator(m_.path("d/tools"))) {
            if (e.path().filename().string().starts_with("debug.") &&
                test::read_file_text(e.path()).find("  " + step + "\n") != std::string::npos)
                return true;
        }
        return false;
    }
    void drop_ledgers() const {
        for (const auto& e : fs::directory_iterator(m_.path("d/tools"))) {
            if (e.path().string().find(".resume") != std::string::npos) fs::remove(e.path());
        }
    }

  private:
    test::BlankDiskMachine m_;
};

bool same_bytes(const std::string& a, const std::string& b) {
    return test::run_tool({"cmp", "-s", a, b}).status == 0;
}

struct Target {
    std::string label;
    std::vector<std::string> args;  // after "--to"; NAME is the image
    std::string name;               // the image's file name in out/, or empty for the disk
    std::string qemu_format;        // how qemu-img reads it
    std::vector<int> settle_ms;     // how long after the first checkpoint the run is killed
};

// Killed early, mid-copy and late (the live-region pass or verification, as the machine's speed
// has it), each run resumed ends completed with the source's bytes, re-reading what was written
// and rewriting none of it (the source did not change), for a disk target and every format.
TEST(Resume, AKilledRunContinuesToTheSameResult) {
    ResumeMachine m;
    const std::vector<int> often = {0, 150, 600}, once = {200};
    const std::vector<Target> targets = {
        {"raw image", {"NAME", "--no-verify"}, "x.img", "raw", often},
        {"raw image, verified", {"NAME"}, "x.img", "raw", often},
        {"disk", {"disk:3", "--yes", "--target-serial", "WX41A8C97777"}, "", "", often},
        {"fixed VHD", {"NAME", "--format", "vhd-fixed"}, "x.vhd", "vpc", once},
        {"flat VMDK", {"NAME", "--format", "vmdk-flat"}, "x.vmdk", "vmdk", once},
        {"sparse VMDK", {"NAME"}, "x.vmdk", "vmdk", once},
        {"VDI", {"NAME"}, "x.vdi", "vdi", often},
        {"qcow2", {"NAME"}, "x.qcow2", "qcow2", often},
        {"Parallels", {"NAME"}, "x.hdd", "parallels", once},
        {"VHDX", {"NAME"}, "x.vhdx", "vhdx", often},
        {"dynamic VHD", {"NAME"}, "x.vhd", "vpc", once},
        {"compressed qcow2", {"NAME", "--compress"}, "x.qcow2", "qcow2", often},
        {"streamOptimized VMDK", {"NAME", "--format", "vmdk-stream"}, "x.vmdk", "vmdk", often},
    };
    for (const Target& t : targets) {
        for (const int settle_ms : t.settle_ms) {
            SCOPED_TRACE(t.label + ", killed " + std::to_string(settle_ms) + " ms after the first "
                                                                            "checkpoint");
            fs::remove_all(m.path("out"));
            fs::create_directories(m.path("out"));
            m.drop_ledgers();
            std::vector<std::string> args = {"clone", "--from", "disk:2", "--to"};
            for (const std::string& a : t.args)
                args.push_back(a == "NAME" ? m.path("out/" + t.name) : a);
            test::kill_once_there(m.env(), args, [&] { return m.ledger_with_chunks(); }, settle_ms);
            const auto ledger = m.ledger();
            ASSERT_TRUE(ledger);
            const json recorded = json::parse(test::read_file_text(*ledger));
            std::vector<std::string> resume = {"clone", "--resume", ledger->string()};
            if (t.name.empty())
                resume.insert(resume.end(), {"--yes", "--target-serial", "WX41A8C97777"});
            const auto ran = m.run(resume);
            ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
            EXPECT_NE(ran.out.find("Resuming: "), std::string::npos) << ran.out;
            const json log = m.log();
            EXPECT_EQ(log["outcome"], t.label == "raw image" ? "written-unverified" : "completed");
            EXPECT_EQ(log["resumed_from"], recorded["run"]);
            EXPECT_GE(log["bytes_rechecked"].get<std::uint64_t>(), 8 * mib);
            EXPECT_EQ(log["bytes_rewritten"], 0u);
            // What the interrupted run had made durable is not written again.
            EXPECT_LE(log["bytes_written"].get<std::uint64_t>() +
                          recorded["frontier"].get<std::uint64_t>(),
                      blank_size + 8 * mib);
            if (t.name.empty()) {
                EXPECT_TRUE(same_bytes(m.path("target.img"), m.path("blank.img")));
            } else {
                // A Parallels image is opened by its descriptor inside the bundle.
                const std::string opened =
                    m.path("out/" + t.name) + (t.qemu_format == "parallels" ? "/disk.hds" : "");
                const auto compared = test::run_tool({"qemu-img", "compare", "-f", "raw", "-F",
                                                      t.qemu_format, m.path("blank.img"), opened});
                EXPECT_EQ(compared.status, 0) << compared.output;
                if (t.qemu_format == "qcow2") {
                    const auto checked = test::run_tool({"qemu-img", "check", opened});
                    EXPECT_EQ(checked.status, 0) << checked.output;
                }
                EXPECT_FALSE(fs::exists(m.path("out/" + t.name + ".partial")));
            }
            EXPECT_FALSE(m.ledger()) << "a completed run leaves no ledger";
        }
    }
}

// An image source is continued the same way: its file must be the one recorded (path, size,
// last write), and the result is the image's disk.
TEST(Resume, AnImageSourceIsContinuedToo) {
    ResumeMachine m;
    std::vector<std::byte> data(192 * mib);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::byte>((i / 4096) % 7 == 0 ? 0 : i % 241 + 1);
    // On the volume of disk 1, so that the safety rules know where the source lies.
    test::write_native_file(m.path("d/src.img"), 0, data);
    test::kill_once_there(m.env(),
                          {"clone", "--from", m.path("d/src.img"), "--to", m.path("out/x.qcow2")},
                          [&] { return m.ledger_with_chunks(); }, 0);
    const auto ledger = m.ledger();
    ASSERT_TRUE(ledger);
    const auto ran = m.run({"clone", "--resume", ledger->string()});
    ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
    EXPECT_EQ(m.log()["outcome"], "completed");
    EXPECT_EQ(m.log()["bytes_rewritten"], 0u);
    const auto compared = test::run_tool(
        {"qemu-img", "compare", "-f", "raw", "-F", "qcow2", m.path("d/src.img"), m.path("out/x.qcow2")});
    EXPECT_EQ(compared.status, 0) << compared.output;
}

// A system disk read through shadow copies (its excluded files zeros, free clusters skipped):
// resumed from fresh snapshots, the image is the one an uninterrupted run makes.
TEST(Resume, ASnapshottedSystemDiskIsContinuedFromFreshSnapshots) {
    ResumeMachine m;
    ASSERT_EQ(m.run({"clone", "--from", "disk:0", "--to", m.path("out/whole.qcow2")}).status, 0);
    test::kill_once_there(m.env(), {"clone", "--from", "disk:0", "--to", m.path("out/x.qcow2")},
                          [&] { return m.ledger_with_chunks(); }, 0);
    const auto ledger = m.ledger();
    ASSERT_TRUE(ledger);
    const auto ran = m.run({"clone", "--resume", ledger->string()});
    ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
    EXPECT_NE(ran.out.find("Creating VSS snapshots"), std::string::npos) << ran.out;
    EXPECT_EQ(m.log()["outcome"], "completed");
    const auto compared = test::run_tool(
        {"qemu-img", "compare", m.path("out/whole.qcow2"), m.path("out/x.qcow2")});
    EXPECT_EQ(compared.status, 0) << compared.output;
}

// A source that changed between the runs: only the chunks that changed are written again, and
// the result is the source as the resumed run read it.
TEST(Resume, OnlyWhatChangedIsWrittenAgain) {
    ResumeMachine m;
    test::kill_once_there(m.env(), {"clone", "--from", "disk:2", "--to", m.path("out/x.img")},
                          [&] {
                              const auto l = m.ledger();
                              if (!l) return false;
                              const json j = json::parse(test::read_file_text(*l), nullptr, false);
                              return j.is_object() && j["frontier"].get<std::uint64_t>() > 120 * mib;
                          },
                          0);
    const auto ledger = m.ledger();
    ASSERT_TRUE(ledger);
    // 1 MiB inside the first data, long since written.
    test::write_native_file(m.path("blank.img"), 3 * mib,
                            std::vector<std::byte>(mib, std::byte{0x5A}));
    const auto ran = m.run({"clone", "--resume", ledger->string()});
    ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
    EXPECT_EQ(m.log()["bytes_rewritten"], 8 * mib) << "one chunk changed";
    EXPECT_TRUE(same_bytes(m.path("out/x.img"), m.path("blank.img")));
}

// Killed during the live-region pass or during verification (the copy complete), the resumed
// run reads everything again, writes nothing of it and checks the target as any run does.
TEST(Resume, AKilledLivePassOrVerificationIsResumed) {
    ResumeMachine m;
    for (const std::string step : {"live-region pass", "verification"}) {
        for (const std::string name : {"x.img", "x.qcow2", "x.vhdx"}) {
            SCOPED_TRACE(step + ", " + name);
            fs::remove_all(m.path("out"));
            fs::create_directories(m.path("out"));
            m.drop_ledgers();
            for (const auto& e : fs::directory_iterator(m.path("d/tools")))
                fs::remove(e.path());
            auto env = m.env();
            env["DEBUG_LOG"] = "1";
            test::kill_once_there(env, {"clone", "--from", "disk:2", "--to", m.path("out/" + name)},
                                  [&] { return m.traced(step); }, 0);
            const auto ledger = m.ledger();
            ASSERT_TRUE(ledger);
            const auto ran = m.run({"clone", "--resume", ledger->string()});
            ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
            EXPECT_EQ(m.log()["bytes_rechecked"], blank_size);
            EXPECT_EQ(m.log()["bytes_rewritten"], 0u);
            EXPECT_EQ(m.log()["bytes_written"], 0u) << "the copy was complete";
            const std::string format = name == "x.img" ? "raw" : name == "x.qcow2" ? "qcow2" : "vhdx";
            const auto compared = test::run_tool({"qemu-img", "compare", "-f", "raw", "-F", format,
                                                  m.path("blank.img"), m.path("out/" + name)});
            EXPECT_EQ(compared.status, 0) << compared.output;
        }
    }
}

// What a killed run wrote after its last checkpoint is not kept: a source that became zeros
// there must read as zeros in the result, although the resumed run writes no zeros into a new
// image. The ledger is taken back to an earlier checkpoint, as if the run had gone on writing
// after it (the writer's state of a sparse format is captured with its frontier, so only the
// formats whose state is the frontier alone are taken back this way).
TEST(Resume, WhatAKilledRunWroteAfterItsLastCheckpointIsNotKept) {
    for (const std::string name : {"x.img", "x.vhdx", "x.vhd"}) {
        SCOPED_TRACE(name);
        ResumeMachine m;
        test::kill_once_there(
            m.env(), {"clone", "--from", "disk:2", "--to", m.path("out/" + name)},
            [&] {
                const auto l = m.ledger();
                if (!l) return false;
                const json j = json::parse(test::read_file_text(*l), nullptr, false);
                return j.is_object() && j["frontier"].get<std::uint64_t>() > 120 * mib;
            },
            0);
        const auto ledger = m.ledger();
        ASSERT_TRUE(ledger);
        json j = json::parse(test::read_file_text(*ledger));
        json kept = json::array();
        for (const json& c : j["chunks"])
            if (c[0].get<std::uint64_t>() + c[1].get<std::uint64_t>() <= 9 * mib) kept.push_back(c);
        j["chunks"] = kept;
        j["frontier"] = 9 * mib;
        j["done_bytes"] = 8 * mib;
        test::write_file_text(*ledger, j.dump());
        // Written by the killed run, now zeros in the source.
        test::write_native_file(m.path("blank.img"), 16 * mib,
                                std::vector<std::byte>(24 * mib, std::byte{0}));
        const auto ran = m.run({"clone", "--resume", ledger->string()});
        ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
        const std::string format = name == "x.img" ? "raw" : name == "x.vhdx" ? "vhdx" : "vpc";
        const auto compared = test::run_tool({"qemu-img", "compare", "-f", "raw", "-F", format,
                                              m.path("blank.img"), m.path("out/" + name)});
        EXPECT_EQ(compared.status, 0) << compared.output;
    }
}

// Each resume onto something else is refused with what differs, before anything is written.
TEST(Resume, AnotherSourceOrTargetIsRefused) {
    ResumeMachine m;
    const auto killed = [&](const std::vector<std::string>& to) {
        m.drop_ledgers();
        fs::remove_all(m.path("out"));
        fs::create_directories(m.path("out"));
        std::vector<std::string> args = {"clone", "--from", "disk:2", "--to"};
        args.insert(args.end(), to.begin(), to.end());
        test::kill_once_there(m.env(), args, [&] { return m.ledger_with_chunks(); }, 100);
        return m.ledger().value_or(fs::path(m.path("no-ledger")));
    };
    struct Case {
        std::string label;
        bool disk_target;
        std::function<void(const fs::path& ledger)> change;
        std::string words;
    };
    const auto edit = [](const fs::path& ledger, const std::function<void(json&)>& f) {
        json j = json::parse(test::read_file_text(ledger));
        f(j);
        test::write_file_text(ledger, j.dump());
    };
    const std::vector<Case> cases = {
        {"another source disk", false,
         [&](const fs::path& l) { edit(l, [](json& j) { j["source"]["serial"] = "ZZ99"; }); },
         "the source is another disk: its serial is \"WX41A8C94000\", the interrupted run's was "
         "\"ZZ99\"."},
        {"another target disk", true,
         [&](const fs::path& l) { edit(l, [](json& j) { j["target"]["serial"] = "ZZ98"; }); },
         "the target is another disk"},
        {"an image target written to since", false,
         [&](const fs::path&) {
             test::write_native_file(m.path("out/x.img.partial"), 2 * mib + 4096,
                                     std::vector<std::byte>(512, std::byte{0xEE}));
         },
         "no longer holds what the interrupted run wrote at byte"},
        {"a disk target written to since", true,
         [&](const fs::path&) {
             test::write_native_file(m.path("target.img"), 2 * mib + 4096,
                                     std::vector<std::byte>(512, std::byte{0xEE}));
         },
         "no longer holds what the interrupted run wrote at byte"},
        {"a writer's state that does not fit the image", false,
         [&](const fs::path& l) {
             edit(l, [](json& j) { j["writer"]["placed"] = json::array({json::array({0, 1ull << 50})}); });
         },
         "the ledger's record of the image's units does not fit the image."},
        {"the partial image gone", false,
         [&](const fs::path&) { fs::remove(m.path("out/x.img.partial")); },
         "x.img.partial is gone, so there is nothing to continue."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string image = c.label.starts_with("a writer's") ? "x.qcow2" : "x.img";
        const std::vector<std::string> to =
            c.disk_target
                ? std::vector<std::string>{"disk:3", "--yes", "--target-serial", "WX41A8C97777"}
                : std::vector<std::string>{m.path("out/" + image)};
        const fs::path ledger = killed(to);
        c.change(ledger);
        const std::string written =
            c.disk_target ? m.path("target.img") : m.path("out/" + image + ".partial");
        const auto before = test::read_native_file(written);
        std::vector<std::string> resume = {"clone", "--resume", ledger.string()};
        if (c.disk_target) resume.insert(resume.end(), {"--yes", "--target-serial", "WX41A8C97777"});
        const auto ran = m.run(resume);
        EXPECT_EQ(ran.status, 2) << ran.out << ran.err;
        EXPECT_NE(ran.out.find("error: cannot resume clone."), std::string::npos) << ran.out;
        EXPECT_NE(ran.out.find(c.words), std::string::npos) << ran.out;
        EXPECT_EQ(m.log()["outcome"], "refused");
        EXPECT_EQ(test::read_native_file(written), before) << "the target was changed";
    }
}

// A changed image source, a damaged ledger, a clone log that names none and --resume beside the
// options it replaces are refused as such.
TEST(Resume, WhatCannotBeResumedIsSaidSo) {
    ResumeMachine m;
    // On the volume of disk 1, so that the safety rules know where the source lies.
    std::vector<std::byte> data(48 * mib);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::byte>(i % 253 + 1);
    test::write_native_file(m.path("d/src.img"), 0, data);
    test::kill_once_there(m.env(), {"clone", "--from", m.path("d/src.img"), "--to", "disk:3",
                                    "--yes", "--target-serial", "WX41A8C97777"},
                          [&] { return m.ledger().has_value(); }, 0);
    const fs::path ledger = m.ledger().value_or(fs::path(m.path("no-ledger")));
    test::write_native_file(m.path("d/src.img"), 0, std::vector<std::byte>(512, std::byte{1}));
    fs::last_write_time(m.path("d/src.img"),
                        fs::last_write_time(m.path("d/src.img")) + std::chrono::seconds(5));
    const auto changed = m.run({"clone", "--resume", ledger.string(), "--yes", "--target-serial",
                                "WX41A8C97777"});
    EXPECT_EQ(changed.status, 2) << changed.out;
    EXPECT_NE(changed.out.find("the source has changed: it was written to after the interrupted "
                               "run read it."),
              std::string::npos)
        << changed.out;

    test::write_file_text(m.path("out/bad.resume"), R"({"schema": "korvadisk-resume/1", "run": 5})");
    const auto bad = m.run({"clone", "--resume", m.path("out/bad.resume")});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.out.find("is not a resume ledger: \"run\" is not a text."), std::string::npos)
        << bad.out;

    // A completed run's log names no ledger.
    fs::remove(m.path("out/x.img"));
    ASSERT_EQ(m.run({"clone", "--from", m.path("d/src.img"), "--to", m.path("out/x.img")}).status, 0);
    fs::path log;
    for (const auto& e : fs::directory_iterator(m.path("d/tools")))
        if (e.path().extension() == ".log") log = e.path();
    const auto none = m.run({"clone", "--resume", log.string()});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.out.find("names no resume ledger"), std::string::npos) << none.out;

    const auto both = m.run({"clone", "--resume", ledger.string(), "--from", "disk:2"});
    EXPECT_EQ(both.status, 2) << both.out << both.err;
    EXPECT_TRUE(fs::exists(ledger));
}

// A run stopped with Ctrl+C (during the copy, or during verification once the copy is done)
// names its ledger in its clone log, and the log resumes it.
TEST(Resume, TheCloneLogOfAStoppedRunResumesIt) {
    struct Case {
        std::string label;
        json ctrl_c;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"during the copy", {{"after_transfers", 3}, {"on", "write"}, {"min_bytes", 65536}},
         "cancelled"},
        // 96 chunks read by the copy, 96 by the live-region pass, then verification.
        {"during verification", {{"after_transfers", 200}, {"on", "read"}, {"min_bytes", 4 * mib}},
         "verify-cancelled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ResumeMachine m;
        json host = json::parse(test::read_file_text(m.path("host.json")));
        host["faults"] = {{"ctrl_c", c.ctrl_c}};
        test::write_file_text(m.path("host.json"), host.dump());
        const auto stopped = m.run({"clone", "--from", "disk:2", "--to", m.path("out/x.img")});
        ASSERT_EQ(stopped.status, 5) << stopped.out << stopped.err;
        EXPECT_NE(stopped.out.find("Korvadisk clone --resume "), std::string::npos) << stopped.out;
        const json log = m.log();
        EXPECT_EQ(log["outcome"], c.outcome);
        ASSERT_TRUE(log.contains("resume_ledger")) << log.dump(1);
        fs::path log_path;
        for (const auto& e : fs::directory_iterator(m.path("d/tools")))
            if (e.path().extension() == ".log") log_path = e.path();
        host.erase("faults");
        test::write_file_text(m.path("host.json"), host.dump());
        const auto ran = m.run({"clone", "--resume", log_path.string()});
        ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
        EXPECT_EQ(m.log()["bytes_rewritten"], 0u);
        EXPECT_TRUE(same_bytes(m.path("out/x.img"), m.path("blank.img")));
    }
}

}  // namespace
}  // namespace kd
