#include "fuzz/fuzz_targets.h"

#include <array>

namespace kd::fuzz {
namespace {

constexpr std::array<FuzzTarget, 14> targets = {{
    {"fixed_vhd", fuzz_fixed_vhd},
    {"sparse_vmdk", fuzz_sparse_vmdk},
    {"flat_vmdk", fuzz_flat_vmdk},
    {"vdi", fuzz_vdi},
    {"qcow2", fuzz_qcow2},
    {"parallels", fuzz_parallels},
    {"raw", fuzz_raw},
    {"image_detection", fuzz_image_detection},
    {"partition_table", fuzz_partition_table},
    {"vmdk_descriptor", fuzz_vmdk_descriptor},
    {"machine_description", fuzz_machine_description},
    {"resume_ledger", fuzz_resume_ledger},
    {"virtual_disk", fuzz_virtual_disk},
    {"compressed_writers", fuzz_compressed_writers},
}};

}  // namespace

std::span<const FuzzTarget> fuzz_targets() {
    return targets;
}

const FuzzTarget* find_fuzz_target(std::string_view name) {
    for (const auto& t : targets)
        if (t.name == name) return &t;
    return nullptr;
}

}  // namespace kd::fuzz
