// The emulated machine's shadow copies: Win32_ShadowCopy through the WMI calls, the shadow copy
// devices and their copy-on-write bytes, and the faults a description declares for them.
#include "platform/emulated/emulated_shadow_copies.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/byte_order.h"
#include "platform/disk_ioctl.h"
#include "platform/emulated/shadow_store.h"
#include "tests/support/described_machine.h"

namespace kd::emulated {
namespace {

using sys::Variant;
constexpr std::uint32_t share_rw = sys::FILE_SHARE_READ | sys::FILE_SHARE_WRITE;

// Disk 0: 64 sectors, each beginning with its number. A: NTFS on sectors 8-15; B: FAT32;
// C to G: NTFS with one fault each.
const char* machine = R"("disks": [{"number": 0, "image": "d0.img"}],
  "faults": {"changing_reads": [{"disk": 0, "offset": 5120, "length": 512, "after_reads": 1}]},
  "volumes": [
    {"guid": "00000000-0000-0000-0000-00000000000a", "file_system": "NTFS", "mount_points": ["a"],
     "extents": [{"disk": 0, "offset": 4096, "length": 4096}]},
    {"guid": "00000000-0000-0000-0000-00000000000b", "file_system": "FAT32",
     "extents": [{"disk": 0, "offset": 8192, "length": 1024}]},
    {"guid": "00000000-0000-0000-0000-00000000000c", "file_system": "NTFS",
     "shadow_copy": {"return_value": 9}, "extents": [{"disk": 0, "offset": 9216, "length": 512}]},
    {"guid": "00000000-0000-0000-0000-00000000000d", "file_system": "NTFS",
     "shadow_copy": {"exec_error": 2147749890}, "extents": [{"disk": 0, "offset": 9728, "length": 512}]},
    {"guid": "00000000-0000-0000-0000-00000000000e", "file_system": "NTFS",
     "shadow_copy": {"no_device": true}, "extents": [{"disk": 0, "offset": 10240, "length": 512}]},
    {"guid": "00000000-0000-0000-0000-00000000000f", "file_system": "NTFS",
     "shadow_copy": {"vanishes_after_queries": 1}, "extents": [{"disk": 0, "offset": 10752, "length": 512}]},
    {"guid": "00000000-0000-0000-0000-000000000010", "file_system": "NTFS",
     "shadow_copy": {"unreadable_tail": 1024}, "extents": [{"disk": 0, "offset": 12288, "length": 4096}]}
  ])";

// `last` must be exactly two characters: the 34 given here plus two make the 36 of a GUID, so "0a"
// names volume A. The closing backslash belongs to the volume name that Create is given.
std::string volume(const char* last) {
    return std::string(R"(\\?\Volume{00000000-0000-0000-0000-0000000000)") + last + "}\\";
}

// The raw WMI conversation of a client, step by step.
class Wmi {
  public:
    // The machine must already be started, because the reference from `sys::host()` is kept for
    // the whole life of the object. COM is initialised before the locator is made, and the locator
    // can go once it has yielded the services. EXPECT is used since the fatal ASSERT macros cannot
    // stand in a constructor.
    Wmi() : wmi_(sys::host().wmi()) {
        EXPECT_TRUE(wmi_.co_initialize());
        auto locator = wmi_.create_locator();
        EXPECT_TRUE(locator);
        auto services = wmi_.connect_server(*locator, "root\\CIMV2");
        wmi_.release(*locator);
        EXPECT_TRUE(services);
        services_ = *services;
    }
    // Releases the services first: COM objects have to be given back before the apartment they
    // live in is closed.
    ~Wmi() {
        wmi_.release(services_);
        wmi_.co_uninitialize();
    }

    // An empty `shadow_id` means that the answer had no string there, which is how the tests
    // recognise a Create that made no copy.
    struct Created {
        std::optional<Variant> return_value, shadow_id;
    };
    // Walks from class to method to a fresh set of input parameters, releasing each object as soon
    // as the next one has been asked for. A missing class or method fails with `hresult_error(0)`,
    // which keeps it apart from an error of the call itself, passed on unchanged from
    // `exec_method`.
    Result<Created> create(const std::string& volume, const std::string& context) {
        auto cls = wmi_.get_object(services_, "Win32_ShadowCopy");
        if (!cls || !*cls) return fail(hresult_error(0));
        auto method = wmi_.get_method(**cls, "Create");
        wmi_.release(**cls);
        if (!method || !*method) return fail(hresult_error(0));
        auto in = wmi_.spawn_instance(**method);
        wmi_.release(**method);
        EXPECT_TRUE(wmi_.put(**in, "Volume", Variant::bstr(volume)));
        EXPECT_TRUE(wmi_.put(**in, "Context", Variant::bstr(context)));
        EXPECT_FALSE(wmi_.put(**in, "Bogus", Variant::bstr("x")));  // not a parameter
        auto out = wmi_.exec_method(services_, "Win32_ShadowCopy", "Create", **in);
        wmi_.release(**in);
        if (!out) return fail(out.error());
        Created c;
        if (auto v = wmi_.get(**out, "ReturnValue")) c.return_value = *v;
        // A null ShadowID is still a successful `get`, so the type has to be checked as well.
        if (auto v = wmi_.get(**out, "ShadowID"); v && v->type == Variant::Type::Bstr)
            c.shadow_id = *v;
        wmi_.release(**out);
        return c;
    }
    // The DeviceObject of each instance the WQL finds (an empty text for a null one).
    std::vector<std::string> devices(const std::string& id) {
        // Each call names the ID in its query and therefore counts towards a declared
        // `vanishes_after_queries`: calling this twice is not the same as calling it once.
        auto e = wmi_.exec_query(
            services_, "SELECT ID, DeviceObject FROM Win32_ShadowCopy WHERE ID='" + id + "'");
        EXPECT_TRUE(e);
        std::vector<std::string> found;
        while (auto o = wmi_.next(*e)) {
            // The end of the results is a success without an object; an error ends the loop in its
            // condition.
            if (!*o) break;
            auto v = wmi_.get(**o, "DeviceObject");
            found.push_back(v && v->type == Variant::Type::Bstr ? v->text : "");
            wmi_.release(**o);
        }
        wmi_.release(*e);
        return found;
    }
    Result<void> remove(const std::string& id) {
        // The instance is addressed by its object path, with ID as the key in double quotes,
        // whereas the WQL text above takes single ones.
        return wmi_.delete_instance(services_, "Win32_ShadowCopy.ID=\"" + id + "\"");
    }

  private:
    sys::Wmi& wmi_;
    sys::ComObject services_ = 0;
};

// Looks at the first four bytes only, so a longer span starting at the wanted sector will do.
std::uint32_t sector_number(std::span<const std::byte> sector) {
    return bytes::load_le<std::uint32_t>(sector.data());
}

// Volume A covers disk sectors 8 to 15, so offset 0 of its shadow copy must show the number 8
// whatever happens to the disk later.
TEST(EmulatedShadowCopies, CreateFindReadAndDeleteKeepTheBytesOfTheMomentOfCreation) {
    testing::DescribedMachine described(machine);
    described.disk("d0.img", 512, 64);
    auto host = described.start();
    // Declared after `host` so that it is destroyed before it: the destructor still makes WMI
    // calls.
    Wmi wmi;

    auto first = wmi.create(volume("0a"), "ClientAccessible");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->return_value, Variant::of(Variant::Type::I4, 0));
    ASSERT_TRUE(first->shadow_id);
    const std::string id = first->shadow_id->text;
    // 36 characters of GUID and two braces.
    EXPECT_EQ(id.size(), 38u);
    EXPECT_EQ(id.front(), '{');
    EXPECT_EQ(id.back(), '}');
    // A second one of the same volume, by its mount point, is the next device.
    auto second = wmi.create((described.folder() / "a").string() + "/", "ClientAccessible");
    ASSERT_TRUE(second && second->shadow_id);
    EXPECT_EQ(wmi.devices(id),
              std::vector<std::string>{R"(\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy1)"});
    EXPECT_EQ(wmi.devices(second->shadow_id->text),
              std::vector<std::string>{R"(\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy2)"});

    auto device = sys::host().create_file(R"(\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy1)",
                                          sys::GENERIC_READ, share_rw, sys::OPEN_EXISTING, 0);
    ASSERT_TRUE(device);
    // The same path that has just opened for reading is refused as soon as write access is asked
    // for.
    EXPECT_FALSE(sys::host().create_file(R"(\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy1)",
                                         sys::GENERIC_READ | sys::GENERIC_WRITE, share_rw,
                                         sys::OPEN_EXISTING, 0));
    auto length = sys::host().device_io_control(*device, sys::IOCTL_DISK_GET_LENGTH_INFO, {}, 8);
    ASSERT_TRUE(length);
    // The length is that of the volume, 8 sectors of 512 bytes, and not the 32768 bytes of the
    // disk.
    EXPECT_EQ(bytes::load_le<std::uint64_t>(length->output.data()), 4096u);

    // The disk changes under the volume: sector 9 written through the disk, sector 10 by a
    // changing source (it inverts once sector 10 has been read).
    auto disk =
        sys::host().create_file(R"(\\.\PhysicalDrive0)", sys::GENERIC_READ | sys::GENERIC_WRITE,
                                share_rw, sys::OPEN_EXISTING, 0);
    ASSERT_TRUE(disk);
    std::vector<std::byte> sector(512, std::byte{0x5A});
    ASSERT_TRUE(sys::host().write_file_at(*disk, 9 * 512, sector));
    ASSERT_TRUE(sys::host().read_file_at(*disk, 10 * 512, sector));
    // The first read still gets the old bytes and sets off the change; this second one overwrites
    // the buffer with the inverted sector, which the next check sees.
    ASSERT_TRUE(sys::host().read_file_at(*disk, 10 * 512, sector));
    EXPECT_EQ(sector_number(sector), ~10u);

    std::vector<std::byte> whole(4096);
    // Disk sectors 9 and 10 lie at offsets 512 and 1024 of the volume. Their old numbers can only
    // come from what was saved before each change, while the other six sectors are still the same
    // on the disk.
    ASSERT_EQ(sys::host().read_file_at(*device, 0, whole), 4096u);
    for (std::uint32_t s = 0; s < 8; ++s)
        EXPECT_EQ(sector_number(std::span(whole).subspan(s * 512)), 8 + s) << s;
    // A shadow copy made after the change sees it.
    auto third = wmi.create(volume("0a"), "ClientAccessible");
    ASSERT_TRUE(third && third->shadow_id);
    auto later = sys::host().create_file(R"(\\.\GLOBALROOT\Device\HarddiskVolumeShadowCopy3)",
                                         sys::GENERIC_READ, share_rw, sys::OPEN_EXISTING, 0);
    ASSERT_TRUE(later);
    // Offset 512 of the volume is disk sector 9, so these 1024 bytes are exactly the two changed
    // sectors: first the written one, all 0x5A, then the inverted one.
    ASSERT_EQ(sys::host().read_file_at(*later, 512, std::span(whole).first(1024)), 1024u);
    EXPECT_EQ(sector_number(whole), 0x5A5A5A5Au);
    EXPECT_EQ(sector_number(std::span(whole).subspan(512)), ~10u);

    // Deleted while `device` is still open: the handle outlives the shadow copy, but reads through
    // it fail from now on.
    ASSERT_TRUE(wmi.remove(id));
    EXPECT_TRUE(wmi.devices(id).empty());
    EXPECT_FALSE(wmi.remove(id));
    auto gone = sys::host().read_file_at(*device, 0, std::span(whole).first(512));
    ASSERT_FALSE(gone);
    // The mask keeps the low 16 bits, where an HRESULT made from a Win32 error carries the Win32
    // code.
    EXPECT_EQ(gone.error().code & 0xFFFF, win32::ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_FALSE(sys::host().create_file(R"(\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy1)",
                                         sys::GENERIC_READ, share_rw, sys::OPEN_EXISTING, 0));
    for (auto h : {*device, *later, *disk})
        sys::host().close_handle(h);
}

// Two kinds of failure are kept apart: a refusal is a successful call with a nonzero ReturnValue
// and no ShadowID, while `exec_error` makes the call itself fail.
TEST(EmulatedShadowCopies, CreateAnswersTheDeclaredFaultsAndTheProvidersOwnRefusals) {
    testing::DescribedMachine described(machine);
    described.disk("d0.img", 512, 64);
    auto host = described.start();
    Wmi wmi;

    struct Case {
        std::string volume, context;
        std::uint32_t return_value;
    } cases[] = {
        {volume("0b"), "ClientAccessible", 4},  // FAT32
        {volume("0c"), "ClientAccessible", 9},  // declared
        {volume("99"), "ClientAccessible", 3},  // no such volume
        {volume("0a"), "Backup", 5},  // an unsupported context
    };
    for (const Case& c : cases) {
        auto created = wmi.create(c.volume, c.context);
        ASSERT_TRUE(created) << c.volume;
        EXPECT_EQ(created->return_value, Variant::of(Variant::Type::I4, c.return_value))
            << c.volume;
        EXPECT_FALSE(created->shadow_id) << c.volume;
    }
    auto unreachable = wmi.create(volume("0d"), "ClientAccessible");
    ASSERT_FALSE(unreachable);
    // This is the `exec_error` 2147749890 of volume D in hexadecimal.
    EXPECT_EQ(unreachable.error().code, 0x80041002u);

    auto no_device = wmi.create(volume("0e"), "ClientAccessible");
    ASSERT_TRUE(no_device && no_device->shadow_id);
    // One instance with a null DeviceObject, which `devices` turns into an empty text; an empty
    // list would mean that the shadow copy does not exist.
    EXPECT_EQ(wmi.devices(no_device->shadow_id->text), std::vector<std::string>{""});

    auto vanishing = wmi.create(volume("0f"), "ClientAccessible");
    ASSERT_TRUE(vanishing && vanishing->shadow_id);
    // The first query still finds the copy and uses up the one that volume F allows; the second
    // finds nothing, and there is nothing left to delete.
    EXPECT_EQ(wmi.devices(vanishing->shadow_id->text).size(), 1u);
    EXPECT_TRUE(wmi.devices(vanishing->shadow_id->text).empty());
    EXPECT_FALSE(wmi.remove(vanishing->shadow_id->text));

    auto tail = wmi.create(volume("10"), "ClientAccessible");
    ASSERT_TRUE(tail && tail->shadow_id);
    // `at` throws on an empty list, so a missing shadow copy ends the test here.
    const auto path = wmi.devices(tail->shadow_id->text).at(0);
    auto device = sys::host().create_file(path, sys::GENERIC_READ, share_rw, sys::OPEN_EXISTING, 0);
    ASSERT_TRUE(device);
    std::vector<std::byte> sector(512);
    // With 1024 unreadable bytes at the end of 4096, the bad part begins at 3072. The sector at
    // 2560 ends right there and is readable; the one at 3072 is the first to fail.
    EXPECT_TRUE(sys::host().read_file_at(*device, 4096 - 1536, sector));
    auto bad = sys::host().read_file_at(*device, 4096 - 1024, sector);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code & 0xFFFF, win32::ERROR_IO_DEVICE);
    sys::host().close_handle(*device);
}

// Makes the calls by hand, because the constructor of the Wmi helper expects the connection to
// succeed.
TEST(EmulatedShadowCopies, WithoutTheNamespaceTheServiceCannotBeReached) {
    testing::DescribedMachine described(R"("missing_wmi_namespaces": ["root\\CIMV2"])");
    auto host = described.start();
    sys::Wmi& wmi = sys::host().wmi();
    ASSERT_TRUE(wmi.co_initialize());
    auto locator = wmi.create_locator();
    ASSERT_TRUE(locator);
    auto services = wmi.connect_server(*locator, "root\\CIMV2");
    ASSERT_FALSE(services);
    EXPECT_EQ(services.error().code, sys::WBEM_E_INVALID_NAMESPACE);
    // The locator was obtained although the connection failed, so it is released as usual, again
    // before COM is closed.
    wmi.release(*locator);
    wmi.co_uninitialize();
}

// Works on the store alone, with a plain array for the disk: sixteen sectors, each filled with its
// own index.
TEST(ShadowStore, SavesOnlyWhatChangesOnceAndOnlyForLiveCopies) {
    std::vector<std::byte> disk(8192);
    for (std::size_t i = 0; i < disk.size(); ++i)
        disk[i] = static_cast<std::byte>(i / 512);
    // The store fetches old bytes through this callback, which ignores the disk number because
    // there is just one array.
    ShadowStore store(
        [&](std::uint32_t, std::uint64_t offset, std::span<std::byte> out) -> Result<void> {
            std::memcpy(out.data(), disk.data() + offset, out.size());
            return {};
        });
    // Disk 0 from 1024 for 2048 bytes: sectors 2 to 5. Taking the copy saves nothing yet; the
    // bytes are still on the disk.
    const auto copy = store.take({{0, 1024, 2048}});
    EXPECT_EQ(store.saved_bytes(), 0u);
    auto change = [&](std::uint64_t offset, std::uint64_t length, std::byte value) {
        // Has to come before the fill: the store reads the old bytes from `disk` at this moment,
        // and afterwards they are gone.
        store.before_change(0, offset, length);
        std::fill_n(disk.begin() + static_cast<std::ptrdiff_t>(offset), length, value);
    };
    change(0, 1536, std::byte{0xEE});    // its first sector and what lies before it
    change(1024, 512, std::byte{0xDD});  // the same sector again: the first saving stands
    change(3072, 512, std::byte{0xCC});  // past its end
    store.before_change(1, 1024, 512);   // another disk
    // Of all four changes only sector 2 was worth saving, and only once.
    EXPECT_EQ(store.saved_bytes(), 512u);
    std::vector<std::byte> view(2048);
    // The view starts as the disk is now, with 0xDD in its first sector; `overlay` then puts the
    // saved 2 back and leaves sectors 3 to 5 alone. Its offset counts from the start of the copy,
    // so 0 is disk offset 1024.
    std::memcpy(view.data(), disk.data() + 1024, view.size());
    store.overlay(copy, 0, view);
    for (std::size_t i = 0; i < view.size(); ++i)
        ASSERT_EQ(view[i], static_cast<std::byte>(2 + i / 512)) << i;
    // Dropping gives up the saved sector too, and the change to sector 3, which lay inside the
    // copy, no longer saves anything.
    store.drop(copy);
    change(1536, 512, std::byte{0xBB});
    EXPECT_EQ(store.saved_bytes(), 0u);
}

}  // namespace
}  // namespace kd::emulated
