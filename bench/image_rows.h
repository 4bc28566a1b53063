// The bench's image rows: `Korvadisk clone` of a sparse raw source into every image format, on
// an emulated machine whose files are real ones (so our finish flushes as it does for users),
// beside `qemu-img convert -t writeback` (which flushes too) to the same format, both as
// separate processes, alternating over several rounds. Each output is checked once against the
// source with `qemu-img compare`; every output is deleted and the file system synced after its
// run. Without verification, ours (--no-verify) is timed against the convert; with it, against
// the convert followed by `qemu-img compare`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kd::bench {

struct ImageRows {
    std::filesystem::path dir;  // the bench's folder
    std::string program;        // our executable
    int rounds = 1;
};

struct ImageSource {
    std::string name;  // what the table's heading says of it
    std::string path;  // a sparse raw file inside `work_folder(dir)`
};

// Where sources and outputs lie: the folder of the machine's one volume.
std::filesystem::path work_folder(const std::filesystem::path& dir);

// Writes the machine our side runs on (its description and its data disk) into `dir`.
bool prepare_image_machine(const std::filesystem::path& dir);

// One table per source and mode (without, then with verification); the goal per row is the
// ratio of the medians, ours / qemu-img.
bool run_image_rows(const ImageRows& setup, const std::vector<ImageSource>& sources);

// The compressed qcow2 and the streamOptimized VMDK beside `qemu-img convert -c` and its
// streamOptimized output, without verification: times and output sizes, with their goals.
bool run_compressed_rows(const ImageRows& setup, const std::vector<ImageSource>& sources);

// One round per format with verification, for sources far larger than their data: time, ratio
// and both sides' peak memory.
bool run_scale_rows(const ImageRows& setup, const ImageSource& source);

}  // namespace kd::bench
