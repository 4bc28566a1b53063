// Targets of the parsers that take bytes or text directly.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/parttable/read_partition_table.h"
#include "core/resume/resume_ledger.h"
#include "core/vmdkflat/flat_vmdk_descriptor.h"
#include "fuzz/fuzz_targets.h"
#include "platform/emulated/machine_description.h"

namespace kd::fuzz {

// The input is a disk's first bytes, read with 512- and 4096-byte sectors.
void fuzz_partition_table(Input input) {
    for (std::uint32_t sector : {512u, 4096u}) {
        const SectorSource source{
            [input](std::uint64_t offset, std::span<std::byte> buffer) -> Result<void> {
                if (offset > input.size() || buffer.size() > input.size() - offset)
                    return fail(make_error(0x80070026, "beyond the end of the input"));
                std::memcpy(buffer.data(), input.data() + offset, buffer.size());
                return {};
            },
            input.size() / sector* sector, sector};
        (void)read_partition_table(source);
    }
}

void fuzz_vmdk_descriptor(Input input) {
    const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    for (std::string_view key : {"createType", "CID", "parentCID", "ddb.geometry.cylinders"})
        (void)descriptor_value(text, key);
    for (const auto& extent : descriptor_extents(text))
        (void)is_plain_file_name(extent.file_name);
    (void)flat_vmdk_data_file_name(text);
}

// A ledger that reads is written again and reads back the same: nothing of it is lost or
// changed on the way.
void fuzz_resume_ledger(Input input) {
    const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    auto ledger = parse_ledger(text);
    if (!ledger) return;
    auto again = parse_ledger(ledger_text(*ledger));
    if (!again || !(*again == *ledger)) std::abort();
}

void fuzz_machine_description(Input input) {
    const std::string text(reinterpret_cast<const char*>(input.data()), input.size());
    (void)emulated::parse_description(text, "/fuzz/machine/host.json");
}

}  // namespace kd::fuzz
