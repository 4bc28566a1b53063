#include "core/wmi/snapshots.h"

#include <fmt/format.h>

#include <array>

#include "core/win/aligned_buffer.h"
#include "core/win/device_handle.h"
#include "core/win/disk_length.h"

namespace kd {
namespace {

constexpr const char* shadow_class = "Win32_ShadowCopy";
constexpr const char* create_method = "Create";
constexpr std::uint64_t MiB = 1024 * 1024;

const std::string no_object = format_hresult(Error{0, ""});

std::string object_path(const std::string& shadow_id) {
    return fmt::format("{}.ID=\"{}\"", shadow_class, quote_wql(shadow_id));
}

SnapshotError unreachable(std::string detail) {
    return SnapshotError{SnapshotError::Kind::Unreachable, {}, 0, std::move(detail)};
}

// Win32_ShadowCopy.Create for one volume: its shadow ID, or the volume's error.
std::expected<std::string, SnapshotError> create_one(const WmiSession& session,
                                                     const std::string& volume) {
    sys::Wmi& wmi = sys::host().wmi();
    auto definition = wmi.get_object(session.services(), shadow_class);
    if (!definition)
        return std::unexpected(unreachable(fmt::format("{} is not available: {}", shadow_class,
                                                       format_hresult(definition.error()))));
    if (!*definition)
        return std::unexpected(unreachable(fmt::format("{} returned no definition", shadow_class)));
    const ComRef class_ref(**definition);

    auto method = wmi.get_method(class_ref.get(), create_method);
    if (!method || !*method)
        return std::unexpected(
            unreachable(fmt::format("{}.{} is not available: {}", shadow_class, create_method,
                                    method ? no_object : format_hresult(method.error()))));
    const ComRef method_ref(**method);

    auto in = wmi.spawn_instance(method_ref.get());
    if (!in || !*in)
        return std::unexpected(unreachable(fmt::format(
            "could not build arguments: {}", in ? no_object : format_hresult(in.error()))));
    const ComRef in_ref(**in);
    for (const auto& [name, value] :
         {std::pair{"Volume", volume}, std::pair{"Context", std::string("ClientAccessible")}}) {
        if (auto put = wmi.put(in_ref.get(), name, sys::Variant::bstr(value)); !put)
            return std::unexpected(unreachable(
                fmt::format("argument {} was rejected: {}", name, format_hresult(put.error()))));
    }

    auto out = wmi.exec_method(session.services(), shadow_class, create_method, in_ref.get());
    if (!out)
        return std::unexpected(unreachable(fmt::format(
            "{}.{} failed: {}", shadow_class, create_method, format_hresult(out.error()))));
    if (!*out)
        return std::unexpected(
            unreachable(fmt::format("{}.{} returned nothing", shadow_class, create_method)));
    const ComRef out_ref(**out);

    const std::uint32_t code = read_unsigned(out_ref.get(), "ReturnValue").value_or(0xFFFFFFFFu);
    if (code != 0)
        return std::unexpected(SnapshotError{SnapshotError::Kind::Refused, volume, code, {}});
    auto id = read_text(out_ref.get(), "ShadowID");
    if (!id) return std::unexpected(SnapshotError{SnapshotError::Kind::NoDevice, volume, 0, {}});
    return *id;
}

}  // namespace

std::optional<ReturnCodeText> shadow_copy_return_code(std::uint32_t code) {
    static constexpr const char* ntfs_only =
        "Shadow copies need NTFS. FAT32 and ReFS volumes are copied directly instead, which is "
        "fine for the small static partitions where that happens.";
    // Win32_ShadowCopy.Create's documented return values, 1 to 13.
    static constexpr std::array<ReturnCodeText, 13> table = {{
        {"access denied",
         "This needs Administrator rights and a running Volume Shadow Copy service."},
        {"invalid argument", ""},
        {"the volume was not found", ""},
        {"the volume is not supported", ntfs_only},
        {"the shadow copy context is not supported", ""},
        {"there is not enough storage for the shadow copy",
         "Free space on the volume or enlarge its shadow storage, then try again."},
        {"the volume is in use", ""},
        {"the maximum number of shadow copies has been reached",
         "Delete some existing shadow copies and try again."},
        {"another shadow copy operation is already in progress",
         "Another backup is running. Wait for it to finish."},
        {"a shadow copy provider vetoed the operation", ""},
        {"the shadow copy provider is not registered", ""},
        {"the shadow copy provider failed", ""},
        {"an unknown error", ""},
    }};
    if (code < 1 || code > table.size()) return std::nullopt;
    return table[code - 1];
}

std::string SnapshotError::message() const {
    switch (kind) {
        case Kind::Unreachable:
            return fmt::format("the Volume Shadow Copy service could not be reached: {}", detail);
        case Kind::Refused: {
            const auto known = shadow_copy_return_code(code);
            const std::string what = known ? fmt::format("error {}: {}", code, known->text)
                                           : fmt::format("error {}", code);
            return fmt::format("{} could not be snapshotted ({}). {}", volume, what,
                               known ? known->hint : "");
        }
        case Kind::NoDevice:
            return fmt::format(
                "a snapshot of {} was created but Windows did not report a device for it, so "
                "there is nothing to read from",
                volume);
        case Kind::Unreadable:
            return fmt::format(
                "a snapshot of {} was created but its device {} could not be read, so there is "
                "nothing to read from",
                volume, detail);
    }
    return {};
}

SnapshotSet::SnapshotSet(SnapshotSet&& o) noexcept
    : session_(std::exchange(o.session_, std::nullopt)),
      snapshots_(std::exchange(o.snapshots_, {})),
      failures_(std::exchange(o.failures_, {})) {}

SnapshotSet::~SnapshotSet() {
    if (!session_) return;
    for (const Snapshot& s : snapshots_) {
        // A failure is not shown and does not stop the others.
        (void)sys::host().wmi().delete_instance(session_->services(), object_path(s.shadow_id));
    }
    session_.reset();
}

std::expected<SnapshotSet, SnapshotError> create_snapshots(
    const std::vector<std::string>& volumes) {
    auto session = WmiSession::connect("root\\CIMV2");
    if (!session) return std::unexpected(unreachable(session.error()));
    SnapshotSet set(std::move(*session));
    for (const std::string& volume : volumes) {
        auto id = create_one(set.session(), volume);
        if (!id) {
            set.add(std::move(id.error()));
            continue;
        }
        auto found =
            query(set.session(), fmt::format("SELECT ID, DeviceObject FROM {} WHERE ID='{}'",
                                             shadow_class, quote_wql(*id)));
        if (!found) {
            set.add(unreachable(found.error()));
            continue;
        }
        std::optional<std::string> device;
        if (!found->empty()) device = read_text(found->front().get(), "DeviceObject");
        if (!device) {
            // Made but unusable: deleted at once, so that it is not left behind.
            (void)sys::host().wmi().delete_instance(set.session().services(), object_path(*id));
            set.add(SnapshotError{SnapshotError::Kind::NoDevice, volume, 0, {}});
            continue;
        }
        // A snapshot whose device cannot be read is no snapshot to copy from: the volume takes
        // the failure path (said, and read live) rather than a silent live read.
        const auto end = readable_end(*device);
        if (!end) {
            (void)sys::host().wmi().delete_instance(set.session().services(), object_path(*id));
            set.add(SnapshotError{SnapshotError::Kind::Unreadable, volume, 0, *device});
            continue;
        }
        set.add(Snapshot{volume, *id, *device, *end});
    }
    return set;
}

std::optional<std::uint64_t> readable_end(const std::string& device_object) {
    auto device = open_device(device_object, sys::FILE_GENERIC_READ, 0);
    if (!device) return std::nullopt;
    const std::uint64_t length = disk_length(*device);
    if (length == 0) return std::nullopt;
    // One aligned 4 KiB read: a whole logical sector on 512-byte and 4Kn disks alike, which a
    // volume device takes whatever its sector size (a 512-byte read fails on a 4Kn one).
    constexpr std::size_t probe_bytes = 4096;
    const std::uint64_t lowest =
        std::max<std::uint64_t>(length > MiB ? length - MiB : 0, probe_bytes - 1);
    AlignedBuffer sector(probe_bytes);
    for (std::uint64_t end = length / probe_bytes * probe_bytes; end > lowest; end -= probe_bytes) {
        if (device->read_at(end - probe_bytes, sector.bytes().first(probe_bytes))) return end;
    }
    return std::nullopt;
}

std::expected<std::vector<std::string>, std::string> confirm_snapshots(const SnapshotSet& set) {
    std::vector<std::string> lost;
    for (const Snapshot& s : set.snapshots()) {
        auto found = query(set.session(), fmt::format("SELECT ID FROM {} WHERE ID='{}'",
                                                      shadow_class, quote_wql(s.shadow_id)));
        if (!found) return std::unexpected(found.error());
        if (found->empty()) lost.push_back(s.volume);
    }
    return lost;
}

}  // namespace kd
