#include "core/win/same_file.h"

#include "platform/sys.h"

namespace kd {
namespace {

Result<sys::FileIdentity> identity_of(const std::string& path) {
    auto opened = sys::host().create_file(
        path, sys::FILE_READ_ATTRIBUTES,
        sys::share_all, sys::OPEN_EXISTING,
        sys::FILE_FLAG_BACKUP_SEMANTICS);
    if (!opened) return fail(opened.error());
    const sys::OwnedHandle file(*opened);
    return sys::host().file_identity(file.get());
}

}  // namespace

Result<bool> same_file(const std::string& a, const std::string& b) {
    auto first = identity_of(a);
    if (!first) return fail(first.error());
    auto second = identity_of(b);
    if (!second) return fail(second.error());
    return *first == *second;
}

}  // namespace kd
