// The fuzz targets: each takes one input of arbitrary bytes, feeds it to a parser or an image
// reader, and returns normally whatever the bytes are. A crash, a sanitizer report or a hang is
// the finding. libFuzzer drives one target per executable; the corpus replay test runs the
// stored inputs of every target through the same functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kd::fuzz {

using Input = std::span<const std::uint8_t>;

struct FuzzTarget {
    std::string_view name;  // also the name of its corpus folder
    void (*run)(Input input);
};

// Every target, by name.
std::span<const FuzzTarget> fuzz_targets();
const FuzzTarget* find_fuzz_target(std::string_view name);

// The entry functions (targets/*.cpp).
void fuzz_fixed_vhd(Input input);
void fuzz_sparse_vmdk(Input input);
void fuzz_flat_vmdk(Input input);
void fuzz_vdi(Input input);
void fuzz_qcow2(Input input);
void fuzz_parallels(Input input);
void fuzz_raw(Input input);
void fuzz_image_detection(Input input);
void fuzz_partition_table(Input input);
void fuzz_vmdk_descriptor(Input input);
void fuzz_machine_description(Input input);
void fuzz_virtual_disk(Input input);
void fuzz_compressed_writers(Input input);
void fuzz_resume_ledger(Input input);

}  // namespace kd::fuzz
