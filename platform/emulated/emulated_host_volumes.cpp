// The volume calls of the emulated machine, answered by its volumes (emulated_volumes.cpp);
// the information and free space of drive letters are in emulated_host_network.cpp.
#include "platform/emulated/emulated_host.h"

namespace kd::emulated {

Result<sys::Handle> EmulatedHost::find_first_volume(std::span<char16_t> name) {
    return volumes_.find_first(name);
}

Result<void> EmulatedHost::find_next_volume(sys::Handle find, std::span<char16_t> name) {
    return volumes_.find_next(find, name);
}

void EmulatedHost::find_volume_close(sys::Handle find) {
    volumes_.find_close(find);
}

Result<void> EmulatedHost::get_volume_path_names(const std::string& volume_name,
                                                 std::span<char16_t> names,
                                                 std::uint32_t& return_length) {
    return volumes_.path_names(volume_name, names, return_length);
}

}  // namespace kd::emulated
