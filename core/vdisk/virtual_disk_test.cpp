// The calls the program makes into the virtual disk service, and that every attachment ends,
// against a host that records them.
#include "core/vdisk/virtual_disk.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/image/endian.h"
#include "core/vdisk/image_headers.h"
#include "platform/virtual_disk.h"

namespace kd {
namespace {

// The only handle the host gives out. detach_virtual_disk checks for it, and close_handle records
// no other.
constexpr sys::Handle vdisk_handle = 0x4444;

// Stands in for the operating system and writes each virtual disk call into calls before deciding
// whether it fails, so a test sees failed calls too. Setting one of the optional errors makes the
// matching call fail. The arguments are kept from the latest call only, apart from the two size
// lists, which grow with each call.
class RecordingHost : public sys::Host {
  public:
    std::vector<std::string> calls;
    // Paths that file_attribute_data reports as present, matched as exact strings.
    std::vector<std::string> existing;
    std::optional<Error> create_error, open_error, attach_error, path_error;
    std::u16string device_path = u"\\\\.\\PhysicalDrive12";
    std::optional<std::uint32_t> reported_path_size;  // the first call's answer, when set
    // Information answers keyed by the version number the caller asks for. A version with no entry
    // here fails.
    std::map<std::uint32_t, std::vector<std::byte>> answers;
    // What the calls were given.
    sys::VirtualStorageType type;
    std::string path;
    // access and flags start with all bits set, so a test that expects zero flags fails if neither
    // create nor open was called.
    std::uint32_t access = 0xFFFFFFFF, flags = 0xFFFFFFFF, attach_flags = 0;
    sys::CreateVirtualDiskParameters parameters;
    sys::OpenVirtualDiskParameters open_parameters;
    // path_capacities counts UTF-16 units while info_sizes counts bytes, as the two spans are
    // given.
    std::vector<std::size_t> path_capacities, info_sizes;

    Result<sys::FileAttributeData> file_attribute_data(const std::string& p) override {
        if (std::find(existing.begin(), existing.end(), p) != existing.end())
            return sys::FileAttributeData{};
        // 0x80070002 is the HRESULT for a file not found, which tells a caller about to create an
        // image that the path is free.
        return fail(Error{0x80070002, ""});
    }
    Result<sys::Handle> create_virtual_disk(
        const sys::VirtualStorageType& t, const std::string& p, std::uint32_t a, std::uint32_t f,
        std::uint32_t, const sys::CreateVirtualDiskParameters& params) override {
        calls.push_back("create");
        type = t, path = p, access = a, flags = f, parameters = params;
        if (create_error) return fail(*create_error);
        return vdisk_handle;
    }
    Result<sys::Handle> open_virtual_disk(const sys::VirtualStorageType& t, const std::string& p,
                                          std::uint32_t a, std::uint32_t f,
                                          const sys::OpenVirtualDiskParameters& op) override {
        calls.push_back("open");
        type = t, path = p, access = a, flags = f, open_parameters = op;
        if (open_error) return fail(*open_error);
        return vdisk_handle;
    }
    Result<void> attach_virtual_disk(sys::Handle, std::uint32_t f, std::uint32_t) override {
        calls.push_back("attach");
        attach_flags = f;
        if (attach_error) return fail(*attach_error);
        return {};
    }
    Result<void> get_virtual_disk_physical_path(sys::Handle, std::span<char16_t> buffer,
                                                std::uint32_t& size) override {
        calls.push_back("path");
        path_capacities.push_back(buffer.size());
        // The size is in bytes and includes the NUL: the default path has 19 units, so (19 + 1) *
        // 2 gives 40. It is set before either failure, so a call with an empty buffer still learns
        // it.
        size = reported_path_size.value_or(static_cast<std::uint32_t>(device_path.size() + 1) * 2);
        // This check comes before path_error, so a call that only asks for the size gets the
        // insufficient-buffer code even when path_error is set. The arranged error therefore shows
        // on the second call, and the failure tests expect two path entries.
        if (buffer.empty()) return fail(Error{0x8007007A, ""});
        if (path_error) return fail(*path_error);
        std::copy(device_path.begin(), device_path.end(), buffer.begin());
        // The buffer must have room for device_path and this NUL, 20 units for the default path.
        buffer[device_path.size()] = u'\0';
        return {};
    }
    Result<std::uint32_t> get_virtual_disk_information(sys::Handle, std::span<std::byte> info,
                                                       std::uint32_t& size) override {
        // The caller names the version it wants in the first four bytes of the buffer it passes,
        // so the buffer has to be at least that long.
        const auto version = load_le<std::uint32_t>(info.data());
        calls.push_back("info " + std::to_string(version));
        info_sizes.push_back(info.size());
        // Starts at 4 to step over the version. A buffer reused without clearing would still hold
        // bytes of an earlier answer and fail the test here.
        for (std::size_t i = 4; i < info.size(); ++i)
            if (info[i] != std::byte{0}) ADD_FAILURE() << "the buffer is not zero-filled";
        auto it = answers.find(version);
        if (it == answers.end()) return fail(Error{0xC03A001B, ""});
        // Set ahead of the fit check, so that a caller whose buffer is too small can try again
        // with one of this size.
        size = static_cast<std::uint32_t>(it->second.size());
        // Like the service: an answer that does not fit is not cut, its size is reported.
        if (it->second.size() > info.size()) return fail(Error{0x8007007A, ""});
        std::copy(it->second.begin(), it->second.end(), info.begin());
        return static_cast<std::uint32_t>(it->second.size());
    }
    Result<void> detach_virtual_disk(sys::Handle h, std::uint32_t f, std::uint32_t pf) override {
        EXPECT_EQ(h, vdisk_handle);
        // A handle opened with an access mask may detach only when the mask says so; a created
        // one (no mask) may do everything.
        if (access != sys::VIRTUAL_DISK_ACCESS_NONE &&
            !(access & sys::VIRTUAL_DISK_ACCESS_DETACH)) {
            // The separate name makes a comparison of calls fail if the disk was opened without
            // the detach right, even where the caller ignores the error.
            calls.push_back("detach refused");
            return fail(Error{0x80070005, ""});
        }
        // Both flag values go into the entry, so the expected "detach 0 0" checks them as well.
        calls.push_back("detach " + std::to_string(f) + " " + std::to_string(pf));
        return {};
    }
    void close_handle(sys::Handle h) override {
        // Other handles closed through the host leave no entry, so they cannot upset the expected
        // lists.
        if (h == vdisk_handle) calls.push_back("close");
    }
};

class VirtualDiskTest : public ::testing::Test {
  protected:
    // Owned by scope_, so it must not be deleted here. It is declared first because members are
    // initialised in declaration order and scope_ is built from it.
    RecordingHost* host_ = new RecordingHost;
    sys::ScopedHost scope_{std::unique_ptr<sys::Host>(host_)};
    using Calls = std::vector<std::string>;
};

// Follows one attachment through its whole life. The inner block destroys it, so the list of calls
// is compared once while it lives and once after, when only the detach and the close have been
// added, in that order.
TEST_F(VirtualDiskTest, CreatesAttachesAndDetachesANewTargetAsTheServiceExpects) {
    {
        auto attached = create_and_attach("D:\\Images\\Clone.VHDX", 64 << 20, 512, 4096);
        ASSERT_TRUE(attached.has_value()) << attached.error().message;
        // The number comes from the end of the host's device path, PhysicalDrive12.
        EXPECT_EQ(attached->disk_number(), 12u);
        EXPECT_EQ(attached->device_path(), "\\\\.\\PhysicalDrive12");
        EXPECT_EQ(attached->path(), "D:\\Images\\Clone.VHDX");
        EXPECT_EQ(host_->calls, (Calls{"create", "attach", "path", "path"}));
    }
    EXPECT_EQ(host_->calls, (Calls{"create", "attach", "path", "path", "detach 0 0", "close"}));
    // The path ends in upper-case VHDX, so this also shows that the extension is matched without
    // regard to case.
    EXPECT_EQ(host_->type.device_id, sys::VIRTUAL_STORAGE_TYPE_DEVICE_VHDX);
    EXPECT_EQ(host_->type.vendor_id, sys::VIRTUAL_STORAGE_TYPE_VENDOR_MICROSOFT);
    EXPECT_EQ(host_->path, "D:\\Images\\Clone.VHDX");
    EXPECT_EQ(host_->access, sys::VIRTUAL_DISK_ACCESS_NONE);
    EXPECT_EQ(host_->flags, 0u);
    const auto& p = host_->parameters;
    EXPECT_EQ(p.maximum_size, 64u << 20);
    EXPECT_EQ(p.block_size_in_bytes, 2u << 20);
    EXPECT_EQ(p.sector_size_in_bytes, 512u);
    EXPECT_EQ(p.physical_sector_size_in_bytes, 4096u);
    EXPECT_TRUE(p.parent_path.empty() && p.source_path.empty());
    EXPECT_EQ(p.unique_id, sys::Guid{});
    EXPECT_EQ(host_->attach_flags, sys::ATTACH_VIRTUAL_DISK_FLAG_NO_DRIVE_LETTER);
    // The first call passes an empty buffer to learn the size. The second has 64 units although
    // the reported 40 bytes need only 20, so a short path still gets a buffer of that size.
    EXPECT_EQ(host_->path_capacities, (std::vector<std::size_t>{0, 64}));
}

TEST_F(VirtualDiskTest, TheExtensionChoosesTheStorageTypeAndAnExistingPathIsNeverTouched) {
    auto vhd = create_and_attach("c.vhd", 1 << 20, 512, 512);
    ASSERT_TRUE(vhd.has_value());
    EXPECT_EQ(host_->type.device_id, sys::VIRTUAL_STORAGE_TYPE_DEVICE_VHD);

    // vhd stays attached until the test ends, so its detach and close cannot reach the list before
    // the last check. Only its create, attach and path entries have to be cleared.
    host_->calls.clear();
    host_->existing = {"taken.vhdx"};
    struct Case {
        std::string path;
        VirtualDiskError::Kind kind;
        std::string start;
    };
    for (const Case& c :
         {Case{"taken.vhdx", VirtualDiskError::Kind::TargetExists, "taken.vhdx already exists."},
          Case{"disk.img", VirtualDiskError::Kind::UnsupportedExtension,
               "disk.img has extension img,"},
          Case{"disk", VirtualDiskError::Kind::UnsupportedExtension, "disk has no extension,"}}) {
        auto r = create_and_attach(c.path, 1 << 20, 512, 512);
        ASSERT_FALSE(r.has_value()) << c.path;
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_TRUE(r.error().message.starts_with(c.start)) << r.error().message;
    }
    // An empty list proves that each refusal came before any call to the service. Looking up file
    // attributes is not recorded, so the check for an existing target does not count.
    EXPECT_TRUE(host_->calls.empty());
}

// Fails each step of create_and_attach in turn and compares the exact calls, so both a missing
// close and a needless one are caught. When create itself fails there is no handle and so no
// close.
TEST_F(VirtualDiskTest, EveryFailureAfterTheServiceGaveAHandleClosesIt) {
    const Error denied{0x80070005, "Access is denied."};
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*arrange)(RecordingHost&, const Error&);
        VirtualDiskError::Kind kind;
        // The path cases expect a close without a detach. Windows ends an attachment when its
        // handle closes, unless it was attached with a permanent lifetime.
        Calls calls;
    };
    const Case cases[] = {
        {"create fails",
         [](RecordingHost& h, const Error& e) { h.create_error = e; },
         VirtualDiskError::Kind::CreateFailed,
         {"create"}},
        {"attach fails",
         [](RecordingHost& h, const Error& e) { h.attach_error = e; },
         VirtualDiskError::Kind::AttachFailed,
         {"create", "attach", "close"}},
        {"no device path",
         [](RecordingHost& h, const Error& e) { h.path_error = e; },
         VirtualDiskError::Kind::NoDevicePath,
         {"create", "attach", "path", "path", "close"}},
        {"not a physical drive",
         [](RecordingHost& h, const Error&) { h.device_path = u"\\\\?\\GLOBALROOT\\Device\\X"; },
         VirtualDiskError::Kind::UnrecognisedDevicePath,
         {"create", "attach", "path", "path", "close"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        *host_ = RecordingHost{};
        // The host was reset by assignment, which keeps the object that scope_ owns and drops the
        // error set by the previous case.
        c.arrange(*host_, denied);
        auto r = create_and_attach("t.vhdx", 1 << 20, 512, 512);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(host_->calls, c.calls);
    }
    // The host still has the device path of the last case, so this call fails in the same way and
    // the full message can be checked.
    EXPECT_EQ(create_and_attach("t.vhdx", 1, 512, 512).error().message,
              "t.vhdx attached as an unrecognised device path \\\\?\\GLOBALROOT\\Device\\X");
}

TEST_F(VirtualDiskTest, AttachesAnExistingImageReadOnlyAndReportsASharingViolationAsInUse) {
    {
        auto attached = attach_read_only("E:\\vm.vhdx");
        ASSERT_TRUE(attached.has_value());
        // The device type stays unknown even for a .vhdx path, unlike in creation, where the
        // extension chooses it.
        EXPECT_EQ(host_->type.device_id, sys::VIRTUAL_STORAGE_TYPE_DEVICE_UNKNOWN);
        EXPECT_EQ(host_->type.vendor_id, sys::VIRTUAL_STORAGE_TYPE_VENDOR_MICROSOFT);
        // The detach right has to be in the mask: without it the host records "detach refused" and
        // the list of calls below no longer matches.
        EXPECT_EQ(host_->access, sys::VIRTUAL_DISK_ACCESS_GET_INFO |
                                     sys::VIRTUAL_DISK_ACCESS_ATTACH_RO |
                                     sys::VIRTUAL_DISK_ACCESS_DETACH);
        EXPECT_EQ(host_->flags, 0u);
        EXPECT_EQ(host_->attach_flags, sys::ATTACH_VIRTUAL_DISK_FLAG_NO_DRIVE_LETTER |
                                           sys::ATTACH_VIRTUAL_DISK_FLAG_READ_ONLY);
    }
    EXPECT_EQ(host_->calls, (Calls{"open", "attach", "path", "path", "detach 0 0", "close"}));

    *host_ = RecordingHost{};
    // 0x80070020 is the HRESULT for a sharing violation, which must become InUse and not a general
    // failure to open.
    host_->open_error = Error{0x80070020, "in use"};
    auto r = attach_read_only("E:\\vm.vhdx");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, VirtualDiskError::Kind::InUse);
    // The open gave no handle, so nothing may be closed.
    EXPECT_EQ(host_->calls, (Calls{"open"}));
}

// The reported size is in bytes and the buffer is counted in UTF-16 units, so 300 bytes must lead
// to a capacity of 150.
TEST_F(VirtualDiskTest, TheDevicePathBufferFollowsTheReportedSize) {
    host_->reported_path_size = 300;
    ASSERT_TRUE(attach_read_only("a.vhd").has_value());
    EXPECT_EQ(host_->path_capacities, (std::vector<std::size_t>{0, 150}));
}

// The last PhysicalDrive in the text counts, its case must match, and digits must run to the end
// of the path. A plus sign is accepted and a minus sign is not. 4294967295 is the largest number
// 32 bits hold, so the next one gives no result.
TEST(DiskNumberInDevicePath, TakesTheNumberAfterTheLastPhysicalDrive) {
    const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
        {"\\\\.\\PhysicalDrive12", 12},
        {"\\\\.\\PhysicalDrive0", 0},
        {"\\\\.\\PhysicalDrive+7", 7},
        {"PhysicalDrive3\\PhysicalDrive4", 4},
        {"\\\\.\\PhysicalDrive4294967295", 4294967295u},
        {"\\\\.\\PhysicalDrive4294967296", std::nullopt},
        {"\\\\.\\PhysicalDrive", std::nullopt},
        {"\\\\.\\PhysicalDrive1x", std::nullopt},
        {"\\\\.\\PhysicalDrive-1", std::nullopt},
        {"\\\\.\\physicaldrive2", std::nullopt},
        {"\\\\.\\CdRom0", std::nullopt},
    };
    for (const auto& [path, number] : cases)
        EXPECT_EQ(disk_number_in_device_path(path), number) << path;
}

// Builds a service answer of size bytes: the version first, then each value in little-endian order
// at its offset, the rest zero. With a field_size of 4, 0x5000 becomes the bytes 00 50 00 00. One
// field_size applies to the whole list, and each offset plus field_size must stay within size.
std::vector<std::byte> answer(std::uint32_t version, std::size_t size,
                              std::initializer_list<std::pair<std::size_t, std::uint64_t>> fields,
                              std::size_t field_size = 4) {
    std::vector<std::byte> b(size);
    store_le(b.data(), version);
    for (const auto& [offset, value] : fields) {
        for (std::size_t i = 0; i < field_size; ++i)
            b[offset + i] = static_cast<std::byte>(value >> (8 * i));
    }
    return b;
}

// Arranges answers for every version but 10, then for version 10 alone, to show that one failed
// query neither stops the others nor fills their fields.
TEST_F(VirtualDiskTest, ReadsTheHeadersInOrderAndLeavesUnansweredFieldsUnset) {
    namespace vi = sys::virtual_disk_info;
    auto size =
        answer(1, 32, {{vi::virtual_size, 0x123456789000ull}, {vi::physical_size, 0x5000}}, 8);
    // These two are four bytes wide, while the call above writes eight-byte fields, so they are
    // stored separately.
    store_le<std::uint32_t>(size.data() + vi::block_size, 32u << 20);
    store_le<std::uint32_t>(size.data() + vi::sector_size, 4096);
    host_->answers[1] = size;
    host_->answers[6] = answer(6, 28, {{vi::storage_device_id, 9}});
    host_->answers[7] = answer(7, 12, {{vi::provider_subtype, 4}});
    // The identifier starts at byte 8 and gets the bytes 1 to 16. Its first four, 01 02 03 04,
    // read in little-endian order give data1 as 0x04030201, and the last byte of data4 is 16.
    auto id = answer(2, 24, {});
    for (int i = 0; i < 16; ++i)
        id[8 + i] = static_cast<std::byte>(i + 1);
    host_->answers[2] = id;
    // The parent answer has a resolved flag at byte 8 and UTF-16 text from byte 12. The 11 units
    // of the path end at byte 34, and the zero bytes up to 40 terminate it.
    std::vector<std::byte> parent(40);
    store_le<std::uint32_t>(parent.data(), 3);
    store_le<std::uint32_t>(parent.data() + 8, 1);
    const std::u16string location = u"C:\\base.vhd";
    for (std::size_t i = 0; i < location.size(); ++i)
        store_le<std::uint16_t>(parent.data() + 12 + 2 * i, location[i]);
    host_->answers[3] = parent;

    auto headers = read_headers("d.vhdx");
    ASSERT_TRUE(headers.has_value());
    EXPECT_EQ(host_->calls, (Calls{"open", "info 1", "info 10", "info 6", "info 7", "info 2",
                                   "info 3", "close"}));
    // The last query starts with 4096 bytes because its answer holds a path of varying length. The
    // failed version 10 reports no size and is not tried again.
    EXPECT_EQ(host_->info_sizes, (std::vector<std::size_t>{32, 32, 32, 32, 32, 4096}));
    EXPECT_EQ(headers->virtual_size, 0x123456789000ull);
    EXPECT_EQ(headers->physical_size, 0x5000u);
    EXPECT_EQ(headers->block_size, 32u << 20);
    EXPECT_EQ(headers->logical_sector_size, 4096u);
    EXPECT_EQ(headers->physical_sector_size, 4096u);  // version 10 failed: the logical size
    EXPECT_EQ(storage_type_text(*headers->storage_type), "unrecognised storage type 9");
    EXPECT_EQ(provider_subtype_text(*headers->provider_subtype), "differencing");
    ASSERT_TRUE(headers->identifier.has_value());
    EXPECT_EQ(headers->identifier->data1, 0x04030201u);
    EXPECT_EQ(headers->identifier->data4[7], 16);
    ASSERT_TRUE(headers->parent.has_value());
    EXPECT_TRUE(headers->parent->resolved);
    EXPECT_EQ(headers->parent->path, "C:\\base.vhd");
    EXPECT_TRUE(headers->depends_on_parent());

    *host_ = RecordingHost{};
    // With no version 1 answer there is no logical size to fall back on, so 4096 can come only
    // from this one.
    host_->answers[10] = answer(10, 12, {{vi::vhd_physical_sector_size, 4096}});
    headers = read_headers("d.vhdx");
    ASSERT_TRUE(headers.has_value());
    EXPECT_EQ(headers->physical_sector_size, 4096u);
    EXPECT_FALSE(headers->virtual_size.has_value());
    EXPECT_FALSE(headers->parent.has_value());
    EXPECT_FALSE(headers->depends_on_parent());
}

// The text grows to 3012 units, so the answer takes 12 + 2 * 3013 = 6038 bytes and does not fit
// the first buffer of 4096. The last recorded size must then be 6038, from the second try. Byte 8
// stays zero, which marks the parent as not resolved.
TEST_F(VirtualDiskTest, AParentPathLongerThanTheFirstBufferIsReadWhole) {
    std::u16string location = u"\\\\?\\D:\\";
    while (location.size() < 3000)
        location += u"nested folder\\";
    location += u"base.vhdx";
    std::vector<std::byte> parent(12 + 2 * (location.size() + 1));
    store_le<std::uint32_t>(parent.data(), 3);
    for (std::size_t i = 0; i < location.size(); ++i)
        store_le<std::uint16_t>(parent.data() + 12 + 2 * i, location[i]);
    host_->answers[3] = parent;

    auto headers = read_headers("child.vhdx");
    ASSERT_TRUE(headers.has_value());
    EXPECT_EQ(host_->info_sizes.back(), parent.size());
    ASSERT_TRUE(headers->parent.has_value());
    EXPECT_FALSE(headers->parent->resolved);
    // The path is plain ASCII, so its UTF-8 length in bytes equals its length in units.
    EXPECT_EQ(headers->parent->path.size(), location.size());
    EXPECT_TRUE(headers->parent->path.ends_with("nested folder\\base.vhdx"));
}

// A value without a name keeps its number in the text, so it can still be told apart in a report.
TEST(ImageHeaderTexts, NameTheStorageTypesAndSubtypes) {
    EXPECT_EQ(storage_type_text(2), "VHD");
    EXPECT_EQ(storage_type_text(3), "VHDX");
    EXPECT_EQ(storage_type_text(1), "unrecognised storage type 1");
    EXPECT_EQ(provider_subtype_text(2), "fixed");
    EXPECT_EQ(provider_subtype_text(3), "dynamic");
    EXPECT_EQ(provider_subtype_text(4), "differencing");
    EXPECT_EQ(provider_subtype_text(7), "provider subtype 7");
}

}  // namespace
}  // namespace kd
