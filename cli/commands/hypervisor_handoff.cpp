#include "cli/commands/hypervisor_handoff.h"

#include "cli/render/hypervisor_guidance.h"
#include "core/volume/volume_info.h"
#include "core/win/disk_identity.h"
#include "core/wmi/bitlocker.h"

namespace kd {

void print_guidance(std::optional<std::uint32_t> source_disk, std::string_view target_path,
                    ImageFormat format, bool compressed,
                    const std::function<void(std::string_view)>& say) {
    if (!source_disk) return;
    auto source = query_disk(*source_disk);
    if (!source) return;
    const BootFacts facts = boot_facts(*source_disk, source->table, source->logical_sector_bytes,
                                       list_volumes(), read_bitlocker());
    for (const std::string& line : guidance_lines(facts, format, target_path, compressed))
        say(line);
}

}  // namespace kd
