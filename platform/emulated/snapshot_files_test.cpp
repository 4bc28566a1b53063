// Files and folders on a shadow copy of the fixture's Windows volume, as the program asks for
// them, checked against what ntfs-3g's tools read from the same volume: the volume bitmap
// against $Bitmap (ntfscat), the retrieval pointers of fragmented, sparse, resident and
// multi-record files and of named streams against ntfsinfo, folder listings against ntfsls.
// And the rules Windows applies to such paths: read-only, folders need backup semantics,
// "System Volume Information" needs the backup privilege, junctions are not the snapshot's.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <regex>
#include <sstream>

#include "core/wmi/snapshots.h"
#include "platform/byte_order.h"
#include "platform/emulated/emulated_host.h"
#include "tests/support/described_machine.h"
#include "tests/support/fixture_disks.h"
#include "tests/support/native_file.h"
#include "tests/support/temp_folder.h"
#include "tests/support/tool_run.h"

namespace kd::emulated {
namespace {

// The Windows volume of windows-gpt.img: partition 3, sectors 116736 to 444415.
constexpr std::uint64_t volume_start = 116736ull * 512;
constexpr std::uint64_t volume_sectors = 327680;
// Ends in the backslash that a volume name carries. The volume device is the same string without
// it, its first 48 characters.
constexpr const char* windows_volume = R"(\\?\Volume{6b640000-0000-4000-8000-000000000002}\)";
// On a folder the FILE_READ_DATA bit is the right to list it, so this access serves files and
// folders alike.
constexpr std::uint32_t list_access = sys::FILE_READ_ATTRIBUTES | sys::FILE_READ_DATA;
constexpr std::uint32_t share_all =
    sys::FILE_SHARE_READ | sys::FILE_SHARE_WRITE | sys::FILE_SHARE_DELETE;

// One run of clusters in the form FSCTL_GET_RETRIEVAL_POINTERS uses: next_vcn is the first cluster
// after the run, so its length is next_vcn less that of the run before. An lcn of -1 marks a hole.
struct Extent {
    std::int64_t next_vcn, lcn;
    friend bool operator==(const Extent&, const Extent&) = default;
};
// Lets GoogleTest print the numbers of an extent when a comparison fails.
std::ostream& operator<<(std::ostream& o, const Extent& e) {
    return o << "{" << e.next_vcn << ", " << e.lcn << "}";
}

// The fixture disk (a private copy, which a test may change), its Windows volume carved out
// for the tools, and the machine with a shadow copy of that volume.
class SnapshotFixture {
  public:
    // machine_fields runs while machine_ is being initialised and uses scratch_ and disk_, so both
    // must stay declared before machine_.
    explicit SnapshotFixture(const std::string& more = "")
        : machine_(machine_fields(more)) {
        volume_ = scratch_.path() / "windows.ntfs";
        // Copies the partition out before the machine starts, so the tools see the volume as the
        // shadow copy should show it, whatever a test writes to the disk later. 327680 sectors of
        // 512 bytes are 160 MiB; conv=sparse keeps runs of zeros from taking up space.
        auto run = test::run_tool({"dd", "if=" + disk_.string(), "of=" + volume_.string(),
                                   "bs=512", "skip=116736", "count=327680", "conv=sparse",
                                   "status=none"});
        EXPECT_EQ(run.status, 0) << run.output;
        host_ = machine_.start();
        auto set = create_snapshots({windows_volume});
        // An ASSERT cannot be used in a constructor, so a failure here leaves device_ empty and
        // the tests assert that it is not before they go on.
        EXPECT_TRUE(set && set->snapshots().size() == 1u);
        if (set && set->snapshots().size() == 1u) {
            device_ = set->snapshots().front().device_object;
            set_.emplace(std::move(*set));
        }
    }

    const std::string& device() const { return device_; }
    const std::filesystem::path& volume_file() const { return volume_; }
    const std::filesystem::path& disk() const { return disk_; }

    // Takes the path below the device with its leading backslash and goes through the host's
    // create_file, the call the program itself makes.
    Result<sys::Handle> open(const std::string& below, std::uint32_t flags,
                             std::uint32_t access = list_access) const {
        return sys::host().create_file(device_ + below, access, share_all, sys::OPEN_EXISTING,
                                       flags);
    }

  private:
    // Makes the disk copy as a side effect and returns the machine's JSON fields. The extra fields
    // are appended right after the volumes array, so text passed in has to begin with its own
    // comma.
    std::string machine_fields(const std::string& more) {
        disk_ = testing::copy_fixture_disk("windows-gpt.img", scratch_.path());
        return R"("disks": [{"number": 0, "image": ")" + disk_.string() + R"("}],
            "volumes": [{"disk": 0, "partition": 3, "file_system": "NTFS"}])" + more;
    }

    // Members are destroyed in reverse order: the snapshot set goes before the host it was created
    // on, and the scratch folder goes last, after the machine that uses the disk image in it.
    test::TempFolder scratch_;
    std::filesystem::path disk_;
    std::filesystem::path volume_;
    testing::DescribedMachine machine_;
    std::unique_ptr<sys::ScopedHost> host_;
    std::optional<SnapshotSet> set_;
    std::string device_;
};

// ntfsinfo's runs of a file's $DATA stream of that name ("" the unnamed one), as extents;
// nothing when the stream lives in its record.
std::optional<std::vector<Extent>> tool_extents(const std::filesystem::path& volume,
                                                const std::string& path,
                                                const std::string& stream) {
    auto run = test::run_tool({"ntfsinfo", "-v", "-F", path, volume.string()});
    EXPECT_EQ(run.status, 0) << run.output;
    std::istringstream lines(run.output);
    std::string line;
    // State carried from line to line: in_data while inside a $DATA attribute, wanted while that
    // attribute is the stream asked for, resident once that stream is reported as lying in its
    // record.
    bool in_data = false, wanted = false, resident = false;
    std::vector<std::pair<std::int64_t, Extent>> found;  // by first VCN
    // Three columns: first VCN, LCN or <HOLE>, and length, in hexadecimal. A line "  0x10  0x2a0
    // 0x8" is 8 clusters from VCN 16 at LCN 672 and becomes the extent {24, 672}.
    const std::regex run_line(R"(^\s+0x([0-9a-f]+)\s+(0x[0-9a-f]+|<HOLE>)\s+0x([0-9a-f]+)\s*$)");
    std::smatch m;
    while (std::getline(lines, line)) {
        if (line.starts_with("Dumping attribute")) {
            in_data = line.find("$DATA (0x80)") != std::string::npos;
            // Assumes the unnamed stream until a name line says otherwise. For an empty stream
            // name the search below looks for '' and so rejects an attribute that has a name.
            wanted = in_data && stream.empty();
            continue;
        }
        if (!in_data) continue;
        if (line.find("Attribute name:") != std::string::npos)
            wanted = line.find("'" + stream + "'") != std::string::npos;
        if (!wanted) continue;
        if (line.find("Resident:") != std::string::npos && line.find("Yes") != std::string::npos)
            resident = true;
        if (std::regex_match(line, m, run_line)) {
            const std::int64_t vcn = std::stoll(m[1], nullptr, 16);
            const std::int64_t length = std::stoll(m[3], nullptr, 16);
            const std::int64_t lcn = m[2] == "<HOLE>" ? -1 : std::stoll(m[2].str().substr(2), nullptr, 16);
            found.push_back({vcn, Extent{vcn + length, lcn}});
        }
    }
    if (resident) return std::nullopt;
    // A file spread over several records has its runs listed per attribute, so they are put in VCN
    // order to match the order our_extents collects.
    std::ranges::sort(found, {}, &std::pair<std::int64_t, Extent>::first);
    std::vector<Extent> out;
    for (const auto& [vcn, e] : found)
        out.push_back(e);
    return out;
}

// Every extent of an open file, asked for with a buffer of `capacity` bytes and continued
// after ERROR_MORE_DATA as the program does; nothing when the answer is ERROR_HANDLE_EOF.
std::optional<std::vector<Extent>> our_extents(sys::Handle h, std::uint32_t capacity) {
    std::vector<Extent> out;
    std::int64_t vcn = 0;
    // A limit on the calls, so an answer that makes no progress fails the test and does not hang
    // it.
    for (int calls = 0; calls < 10000; ++calls) {
        // The input is the 8-byte VCN to start from, little-endian.
        std::vector<std::byte> in(8);
        bytes::store_le<std::int64_t>(in.data(), vcn);
        auto r = sys::host().device_io_control(h, sys::FSCTL_GET_RETRIEVAL_POINTERS, in, capacity);
        if (!r) {
            EXPECT_EQ(r.error().win32_code(), win32::ERROR_HANDLE_EOF) << r.error().message();
            // End of file on the first call means that the stream has no clusters; after some
            // extents have arrived it is merely the end of the list.
            if (out.empty()) return std::nullopt;
            return out;
        }
        // The answer holds the extent count at byte 0, the starting VCN at byte 8, and from byte
        // 16 on pairs of next VCN and LCN, 16 bytes a pair. A buffer of 48 bytes therefore holds
        // (48 - 16) / 16 = 2 extents.
        const std::uint32_t count = bytes::load_le<std::uint32_t>(r->output.data());
        EXPECT_EQ(r->output.size(), 16u + 16u * count);
        // Each call starts at 0 or where an extent ended, so the starting VCN must come back
        // exactly as it was asked for.
        EXPECT_EQ(bytes::load_le<std::int64_t>(r->output.data() + 8), vcn);
        for (std::uint32_t i = 0; i < count; ++i)
            out.push_back({bytes::load_le<std::int64_t>(r->output.data() + 16 + 16 * i),
                           bytes::load_le<std::int64_t>(r->output.data() + 24 + 16 * i)});
        if (!r->more_data) return out;
        // The next call resumes at the first cluster that the last extent does not cover.
        vcn = out.back().next_vcn;
    }
    ADD_FAILURE() << "the extents never ended";
    return out;
}

// A folder's listing through directory_entries with a buffer of `capacity` bytes.
std::vector<sys::DirectoryEntryInfo> listing(sys::Handle h, std::uint32_t capacity) {
    // Calls on one handle continue where the last one stopped, so the pieces are joined until
    // ERROR_NO_MORE_FILES. The handle is used up afterwards: listing the folder again takes a new
    // one.
    std::vector<sys::DirectoryEntryInfo> out;
    for (int calls = 0; calls < 10000; ++calls) {
        auto part = sys::host().directory_entries(h, capacity);
        if (!part) {
            EXPECT_EQ(part.error().win32_code(), win32::ERROR_NO_MORE_FILES)
                << part.error().message();
            return out;
        }
        // A success without entries would make no progress, so it is a failure in itself.
        EXPECT_FALSE(part->empty());
        out.insert(out.end(), part->begin(), part->end());
    }
    ADD_FAILURE() << "the listing never ended";
    return out;
}

std::vector<std::string> names_of(const std::vector<sys::DirectoryEntryInfo>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries)
        out.push_back(e.name);
    return out;
}

// Reads the bitmap piece by piece through FSCTL_GET_VOLUME_BITMAP, joins the pieces and compares
// them with the contents of $Bitmap.
TEST(SnapshotFiles, TheVolumeBitmapIsTheVolumesOwnBitmapAnsweredInPieces) {
    SnapshotFixture f;
    ASSERT_FALSE(f.device().empty());
    // Record 6 of an NTFS volume is $Bitmap, one bit for each cluster.
    auto run = test::run_tool({"ntfscat", "-i", "6", f.volume_file().string()});
    ASSERT_EQ(run.status, 0);
    const std::string& expected_bytes = run.output;
    // The cluster count comes from the tool as well, so the lengths in the answers are checked
    // against a second source.
    auto info = test::run_tool({"ntfsinfo", "-m", f.volume_file().string()});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(info.output, m, std::regex(R"(Volume Size in Clusters: (\d+))")));
    const std::uint64_t clusters = std::stoull(m[1]);

    // Through the snapshot device and through the live volume, in pieces of 4 KiB of bitmap.
    for (const std::string& device : {f.device(), std::string(windows_volume).substr(0, 48)}) {
        SCOPED_TRACE(device);
        auto h = sys::host().create_file(device, sys::GENERIC_READ, share_all, sys::OPEN_EXISTING,
                                         0);
        ASSERT_TRUE(h) << h.error().message();
        std::string bits;
        std::uint64_t start = 0;
        for (int calls = 0; calls < 100; ++calls) {
            std::vector<std::byte> in(8);
            bytes::store_le<std::uint64_t>(in.data(), start);
            // A 16-byte header and 4096 bytes of bitmap, which is 32768 clusters a call.
            auto r = sys::host().device_io_control(*h, sys::FSCTL_GET_VOLUME_BITMAP, in, 16 + 4096);
            ASSERT_TRUE(r) << r.error().message();
            // The start stays a multiple of 8, so it comes back without being rounded down to a
            // byte boundary.
            EXPECT_EQ(bytes::load_le<std::uint64_t>(r->output.data()), start);
            // The second field counts the clusters from the start to the end of the volume, not
            // those in this piece, so it shrinks from call to call.
            EXPECT_EQ(bytes::load_le<std::uint64_t>(r->output.data() + 8), clusters - start);
            for (std::size_t i = 16; i < r->output.size(); ++i)
                bits += static_cast<char>(r->output[i]);
            if (!r->more_data) break;
            // Moves on by 8 clusters for each bitmap byte received, leaving out the header.
            start += 8 * (r->output.size() - 16);
        }
        sys::host().close_handle(*h);
        // One bit a cluster, rounded up to whole bytes: 13 clusters would take 2 bytes.
        ASSERT_EQ(bits.size(), (clusters + 7) / 8);
        // Compares bits and not bytes, because the padding after the last cluster and the length
        // of $Bitmap itself may differ. Bit 0 of a byte stands for its lowest cluster, so cluster
        // 10 is bit 2 of byte 1.
        for (std::uint64_t c = 0; c < clusters; ++c) {
            const bool ours = (static_cast<unsigned char>(bits[c / 8]) >> (c % 8)) & 1;
            const bool theirs = (static_cast<unsigned char>(expected_bytes[c / 8]) >> (c % 8)) & 1;
            ASSERT_EQ(ours, theirs) << "cluster " << c;
        }
    }
}

// FAT has no bitmap on disk, so the answer is checked against the numbers of data clusters and
// used clusters that fsck.fat reports.
TEST(SnapshotFiles, AFatVolumesBitmapHasABitPerDataCluster) {
    // The EFI system partition of the fixture (FAT32, partition 1), through its volume device.
    const auto disk = testing::fixture_disks() / "windows-gpt.img";
    test::TempFolder scratch;
    const auto esp = scratch.path() / "esp.vfat";
    // The partition starts at sector 2048 and is 81920 sectors long, 40 MiB. The shared fixture is
    // read in place, since this test does not write to it.
    ASSERT_EQ(test::run_tool({"dd", "if=" + disk.string(), "of=" + esp.string(), "bs=512",
                              "skip=2048", "count=81920", "status=none"})
                  .status,
              0);
    auto fsck = test::run_tool({"fsck.fat", "-n", "-v", esp.string()});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(fsck.output, m, std::regex(R"((\d+) data clusters)")));
    const std::uint64_t clusters = std::stoull(m[1]);
    ASSERT_TRUE(std::regex_search(fsck.output, m, std::regex(R"(files, (\d+)/\d+ clusters)")));
    const std::uint64_t used = std::stoull(m[1]);

    testing::DescribedMachine machine(R"("disks": [{"number": 0, "image": ")" + disk.string() +
                                      R"("}], "volumes": [{"disk": 0, "partition": 1, "file_system": "FAT32"}])");
    auto host = machine.start();
    auto h = sys::host().create_file(R"(\\?\Volume{6b640000-0000-4000-8000-000000000001})", 0,
                                     share_all, sys::OPEN_EXISTING, 0);
    ASSERT_TRUE(h) << h.error().message();
    std::vector<std::byte> in(8);
    // One MiB holds the bits of over 8 million clusters, far more than 81920 sectors can form, so
    // a single call must return everything.
    auto r = sys::host().device_io_control(*h, sys::FSCTL_GET_VOLUME_BITMAP, in, 1 << 20);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->more_data);
    EXPECT_EQ(bytes::load_le<std::uint64_t>(r->output.data() + 8), clusters);
    std::uint64_t set = 0;
    // Counts the bits of the whole answer, padding included, so the sum matches only if the bits
    // after the last cluster are clear.
    for (std::size_t i = 16; i < r->output.size(); ++i)
        set += std::popcount(std::to_integer<unsigned>(r->output[i]));
    EXPECT_EQ(set, used);
    // The root folder, the first data cluster, is in use.
    EXPECT_EQ(r->output[16] & std::byte{1}, std::byte{1});
    sys::host().close_handle(*h);
}

// Asks for the extents of files stored in different ways and expects the runs the tool reads from
// the carved-out volume.
TEST(SnapshotFiles, RetrievalPointersAreTheRunsNtfsinfoReads) {
    SnapshotFixture f;
    ASSERT_FALSE(f.device().empty());
    struct Case {
        const char* label;
        std::string path, stream;
        bool clusters;  // false: the data lives in the file record
    };
    const Case cases[] = {
        {"fragmented", "/pagefile.sys", "", true},
        {"contiguous", "/hiberfil.sys", "", true},
        {"sparse, with a hole", "/Windows/Temp/sparse.dat", "", true},
        {"a file with a named stream: its unnamed stream", "/Windows/Temp/streams.txt", "", true},
        {"the named stream itself", "/Windows/Temp/streams.txt", "Zone.Identifier", true},
        {"attributes spread over extension records", "/Windows/Temp/attributes.dat", "", true},
        {"resident data", "/Windows/Temp/resident.txt", "", false},
        {"in System Volume Information", "/System Volume Information/tracking.log", "", true},
    };
    // Needed for the case inside System Volume Information, which open refuses without it.
    ASSERT_TRUE(sys::host().enable_privilege("SeBackupPrivilege"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string below = c.path;
        // The tool takes slashes and the program's paths use backslashes, so one path in the table
        // serves both.
        std::ranges::replace(below, '/', '\\');
        if (!c.stream.empty()) below += ":" + c.stream;
        // Opened for attributes alone: asking where the clusters lie does not need the right to
        // read data.
        auto h = f.open(below, sys::FILE_FLAG_BACKUP_SEMANTICS, sys::FILE_READ_ATTRIBUTES);
        ASSERT_TRUE(h) << h.error().message();
        const auto expected = tool_extents(f.volume_file(), c.path, c.stream);
        // Checks the fixture first: a file meant to live in its record must not have clusters
        // according to the tool, or the case would test something else.
        ASSERT_EQ(expected.has_value(), c.clusters);
        // The program's buffer (513 extents), and one that holds two at a time.
        for (std::uint32_t capacity : {8224u, 48u}) {
            // Both sides are optional, so resident data matches when neither side has extents. The
            // small buffer forces continued calls for a file of more than two extents, and the
            // result must not depend on it.
            EXPECT_EQ(our_extents(*h, capacity), expected) << capacity;
        }
        sys::host().close_handle(*h);
    }
    // The fixture is meant to hold these: a pagefile in pieces and a hole.
    const auto pagefile = tool_extents(f.volume_file(), "/pagefile.sys", "");
    ASSERT_TRUE(pagefile);
    EXPECT_GT(pagefile->size(), 1u);
    const auto sparse = tool_extents(f.volume_file(), "/Windows/Temp/sparse.dat", "");
    ASSERT_TRUE(sparse);
    EXPECT_TRUE(std::ranges::any_of(*sparse, [](const Extent& e) { return e.lcn == -1; }));
}

// Compares names and their order, because entries are returned in the order of the folder's index
// and the tool walks the same index.
TEST(SnapshotFiles, FolderListingsHoldWhatNtfslsListsInItsOrder) {
    SnapshotFixture f;
    ASSERT_FALSE(f.device().empty());
    ASSERT_TRUE(sys::host().enable_privilege("SeBackupPrivilege"));
    for (const std::string folder :
         {"/", "/Windows/Temp", "/Windows/Temp/many", "/System Volume Information",
          "/$Recycle.Bin/S-1-5-21-1004336348-1177238915-682003330-1001"}) {
        SCOPED_TRACE(folder);
        // The -a option includes names the tool would otherwise leave out, and -p names the folder
        // inside the volume.
        auto tool = test::run_tool({"ntfsls", "-a", "-p", folder, f.volume_file().string()});
        ASSERT_EQ(tool.status, 0) << tool.output;
        std::vector<std::string> expected;
        std::istringstream lines(tool.output);
        // ntfsls shows "." and ".." only for folders that are not metafiles (the root is one).
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && line != "." && line != "..") expected.push_back(line);
        std::string below = folder;
        std::ranges::replace(below, '/', '\\');
        auto h = f.open(below, sys::FILE_FLAG_BACKUP_SEMANTICS);
        ASSERT_TRUE(h) << h.error().message();
        // A buffer of 64 KiB, and one that holds a single short record at a time.
        for (std::uint32_t capacity : {65536u, 120u}) {
            // Progress through a listing belongs to the handle, so each buffer size gets a handle
            // of its own.
            auto h2 = f.open(below, sys::FILE_FLAG_BACKUP_SEMANTICS);
            ASSERT_TRUE(h2);
            auto names = names_of(listing(*h2, capacity));
            sys::host().close_handle(*h2);
            // Checked with ASSERT because the lines below index the first two names and erase
            // them.
            ASSERT_GE(names.size(), 2u);
            EXPECT_EQ(names[0], ".");
            EXPECT_EQ(names[1], "..");
            names.erase(names.begin(), names.begin() + 2);
            EXPECT_EQ(names, expected) << capacity;
        }
        sys::host().close_handle(*h);
    }
}

// Checks the fields of single entries, and then the junction and a system file through handles of
// their own.
TEST(SnapshotFiles, ListingsCarryAttributesSizesAndTheJunctionsTag) {
    SnapshotFixture f;
    ASSERT_FALSE(f.device().empty());
    auto h = f.open("\\Windows\\Temp", sys::FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_TRUE(h) << h.error().message();
    const auto entries = listing(*h, 65536);
    // A missing name is reported and an empty entry returned, so the remaining checks still run
    // without dereferencing the end.
    auto named = [&](const std::string& name) {
        auto it = std::ranges::find(entries, name, &sys::DirectoryEntryInfo::name);
        EXPECT_NE(it, entries.end()) << name;
        return it == entries.end() ? sys::DirectoryEntryInfo{} : *it;
    };
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, ".");
    EXPECT_EQ(entries[1].name, "..");
    EXPECT_TRUE(entries[0].attributes & sys::FILE_ATTRIBUTE_DIRECTORY);
    const auto link = named("Link");
    EXPECT_EQ(link.attributes & (sys::FILE_ATTRIBUTE_DIRECTORY | sys::FILE_ATTRIBUTE_REPARSE_POINT),
              sys::FILE_ATTRIBUTE_DIRECTORY | sys::FILE_ATTRIBUTE_REPARSE_POINT);
    // For a reparse point ea_size holds the reparse tag, here that of a junction; for the ordinary
    // file below it is 0.
    EXPECT_EQ(link.ea_size, sys::IO_REPARSE_TAG_MOUNT_POINT);
    const auto x = named("x.tmp");
    EXPECT_EQ(x.end_of_file, 40960u);
    EXPECT_FALSE(x.attributes & sys::FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(x.ea_size, 0u);
    EXPECT_TRUE(named("Logs").attributes & sys::FILE_ATTRIBUTE_DIRECTORY);
    sys::host().close_handle(*h);

    // The junction's own attributes, opened as itself; followed, it leads off the snapshot.
    auto itself = f.open("\\Windows\\Temp\\Link",
                         sys::FILE_FLAG_BACKUP_SEMANTICS | sys::FILE_FLAG_OPEN_REPARSE_POINT);
    ASSERT_TRUE(itself) << itself.error().message();
    auto basic = sys::host().file_basic_info(*itself);
    ASSERT_TRUE(basic);
    EXPECT_TRUE(basic->attributes & sys::FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_TRUE(basic->attributes & sys::FILE_ATTRIBUTE_DIRECTORY);
    sys::host().close_handle(*itself);
    // The same path without FILE_FLAG_OPEN_REPARSE_POINT asks for the junction's target, which the
    // shadow copy does not contain.
    auto followed = f.open("\\Windows\\Temp\\Link", sys::FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_FALSE(followed);
    EXPECT_EQ(followed.error().win32_code(), win32::ERROR_PATH_NOT_FOUND);
    // A system file's attributes as Windows shows them.
    auto pagefile = f.open("\\pagefile.sys", 0, sys::FILE_READ_ATTRIBUTES);
    ASSERT_TRUE(pagefile);
    basic = sys::host().file_basic_info(*pagefile);
    ASSERT_TRUE(basic);
    EXPECT_EQ(basic->attributes, 0x26u);  // hidden, system, archive
    sys::host().close_handle(*pagefile);
}

// Runs through path rules and the error each one gives. The table comes first because two of its
// cases need the backup privilege to be still disabled.
TEST(SnapshotFiles, PathsOpenAsWindowsOpensThem) {
    SnapshotFixture f;
    ASSERT_FALSE(f.device().empty());
    constexpr std::uint32_t backup = sys::FILE_FLAG_BACKUP_SEMANTICS;
    struct Case {
        const char* label;
        std::string below;
        // An error of 0 serves as the mark for success, so the table cannot express an expected
        // failure with code 0.
        std::uint32_t flags, access, error;  // error 0: it opens
    };
    const Case cases[] = {
        {"a file, any case", "\\WINDOWS\\temp\\X.TMP", 0, list_access, 0},
        {"the root folder", "\\", backup, list_access, 0},
        {"a folder without backup semantics", "\\Windows\\Temp", 0, list_access,
         win32::ERROR_ACCESS_DENIED},
        {"a missing file", "\\Windows\\Temp\\nothing.tmp", 0, list_access,
         win32::ERROR_FILE_NOT_FOUND},
        {"a missing folder on the way", "\\Windows\\Nowhere\\x.tmp", 0, list_access,
         win32::ERROR_PATH_NOT_FOUND},
        {"a file used as a folder", "\\pagefile.sys\\x", 0, list_access,
         win32::ERROR_PATH_NOT_FOUND},
        {"a file of a deleted index entry", "\\Windows\\Temp\\many\\file000.tmp", 0,
         list_access, win32::ERROR_FILE_NOT_FOUND},
        {"writing to the read-only copy", "\\Windows\\Temp\\x.tmp", 0, sys::GENERIC_WRITE,
         win32::ERROR_WRITE_PROTECT},
        {"a missing named stream", "\\Windows\\Temp\\x.tmp:none", 0, list_access,
         win32::ERROR_FILE_NOT_FOUND},
        {"System Volume Information before the privilege", "\\System Volume Information",
         backup, list_access, win32::ERROR_ACCESS_DENIED},
        {"a file inside it", "\\System Volume Information\\tracking.log", backup, list_access,
         win32::ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        auto h = f.open(c.below, c.flags, c.access);
        if (c.error == 0) {
            EXPECT_TRUE(h) << c.label << ": " << h.error().message();
            if (h) sys::host().close_handle(*h);
        } else {
            // ASSERT, since the next line reads the error, which exists only when the open failed.
            ASSERT_FALSE(h) << c.label;
            EXPECT_EQ(h.error().win32_code(), c.error) << c.label;
        }
    }
    // A shadow copy that does not exist has no paths.
    auto none = sys::host().create_file(
        "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy99\\Windows", list_access, share_all,
        sys::OPEN_EXISTING, backup);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().win32_code(), win32::ERROR_PATH_NOT_FOUND);

    // With the backup privilege enabled, System Volume Information opens with backup
    // semantics, and still not without.
    ASSERT_TRUE(sys::host().enable_privilege("SeBackupPrivilege"));
    auto svi = f.open("\\System Volume Information\\tracking.log", backup);
    EXPECT_TRUE(svi) << svi.error().message();
    if (svi) sys::host().close_handle(*svi);
    // The privilege is now enabled, so the refusal here comes from the missing backup flag alone.
    auto plain = f.open("\\System Volume Information\\tracking.log", 0);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().win32_code(), win32::ERROR_ACCESS_DENIED);
}

// Enabling has to fail when the token does not hold the privilege, and a misspelt name must give a
// different error from a privilege that is not held.
TEST(SnapshotFiles, ATokenWithoutTheBackupPrivilegeCannotEnableIt) {
    struct Case {
        const char* label;
        // Extra machine fields for the case; empty means the default token, which holds the
        // privilege.
        std::string fields;
        std::string privilege;
        std::uint32_t error;
    };
    const Case cases[] = {
        {"held", "", "SeBackupPrivilege", 0},
        {"held, any case", "", "sebackupprivilege", 0},
        {"the token lacks it", R"("missing_privileges": ["SeBackupPrivilege"])",
         "SeBackupPrivilege", win32::ERROR_NOT_ALL_ASSIGNED},
        {"a token filtered by User Account Control", R"("elevated": false)", "SeBackupPrivilege",
         win32::ERROR_NOT_ALL_ASSIGNED},
        {"a name Windows does not know", "", "SeBackupPrivileges", win32::ERROR_NO_SUCH_PRIVILEGE},
    };
    for (const Case& c : cases) {
        // A new machine for each case, so a privilege enabled in one does not carry over to the
        // next.
        testing::DescribedMachine machine(c.fields);
        auto host = machine.start();
        auto enabled = sys::host().enable_privilege(c.privilege);
        if (c.error == 0) {
            EXPECT_TRUE(enabled) << c.label;
        } else {
            ASSERT_FALSE(enabled) << c.label;
            // Compares the full code: a Win32 error is carried as 0x80070000 with the error in the
            // low 16 bits, so ERROR_NOT_ALL_ASSIGNED (1300, 0x514) is expected as 0x80070514.
            EXPECT_EQ(enabled.error().code, 0x80070000u | c.error) << c.label;
        }
    }
}

// Overwrites a file's first cluster on the live disk and expects the handle on the shadow copy to
// go on returning the old bytes.
TEST(SnapshotFiles, FilesReadTheVolumeAsItWasWhenTheSnapshotWasTaken) {
    SnapshotFixture f;
    ASSERT_FALSE(f.device().empty());
    auto h = f.open("\\Windows\\Temp\\x.tmp", 0, sys::GENERIC_READ);
    ASSERT_TRUE(h);
    // Tells where the file lies on the volume, so the write below hits its data and not some
    // unrelated cluster.
    auto extents = our_extents(*h, 8224);
    ASSERT_TRUE(extents && !extents->empty());
    std::vector<std::byte> before(4096);
    ASSERT_EQ(sys::host().read_file_at(*h, 0, before), 4096u);
    // Makes sure the old data is the file's text: had it been zeros already, writing zeros would
    // prove nothing.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(before.data()), 5), "XTMP\n");
    // The live disk changes where the file's first cluster lies.
    {
        auto disk = sys::host().create_file("\\\\.\\PhysicalDrive0",
                                            sys::GENERIC_READ | sys::GENERIC_WRITE, share_all,
                                            sys::OPEN_EXISTING, 0);
        ASSERT_TRUE(disk);
        std::vector<std::byte> zeros(4096);
        // Turns a cluster of the volume into an offset on the disk: the partition's start plus the
        // cluster number times 4096. LCN 100 would be 59768832 + 409600 = 60178432.
        ASSERT_TRUE(sys::host().write_file_at(
            *disk, volume_start + static_cast<std::uint64_t>(extents->front().lcn) * 4096, zeros));
        sys::host().close_handle(*disk);
    }
    std::vector<std::byte> after(4096);
    // Uses the handle opened before the write, so the old bytes have to come from the shadow
    // copy's saved blocks and not from a new look at the disk.
    ASSERT_EQ(sys::host().read_file_at(*h, 0, after), 4096u);
    EXPECT_EQ(after, before);
    auto size = sys::host().file_size(*h);
    ASSERT_TRUE(size);
    // Ten clusters of 4096 bytes; the write changed the contents on the live disk and must not
    // affect the size seen here.
    EXPECT_EQ(*size, 40960);
    sys::host().close_handle(*h);
}

}  // namespace
}  // namespace kd::emulated
