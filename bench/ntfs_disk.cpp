/*
 * Builds raw disk images for the bench by running the system's own formatting and partitioning
 * tools through the shell. An NTFS volume is formatted in a plain file, mounted, filled with
 * fragmented data and unmounted. The system disk builder makes that volume and a FAT32 one as
 * separate files, then copies both into a partitioned disk file. Steps are chained so that a
 * failed one stops those after it and the caller gets false.
 */
#include "bench/ntfs_disk.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_files.h"
#include "bench/process_run.h"

namespace kd::bench {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t mib = 1ull << 20;

// Writes `files` files round-robin, one MiB at a time, until `total` bytes are written, so that
// each file ends up in many fragments; then deletes every third one, leaving holes between.
bool fill_volume(const fs::path& mount, std::uint64_t pagefile, std::uint64_t total) {
    // The fixed seed gives the same bytes on every run, so rounds and machines work on like data.
    // The size is a multiple of 8, so the last copy ends exactly at the block's end.
    std::vector<char> block(mib);
    std::mt19937_64 random(20261214);
    for (std::size_t i = 0; i < block.size(); i += 8) {
        const std::uint64_t v = random();
        std::memcpy(block.data() + i, &v, 8);
    }
    {
        // The scope closes the file before the others are written. Whole blocks are written, so a
        // size of 10.5 MiB gives a file of 11 MiB.
        std::ofstream out(mount / "pagefile.sys", std::ios::binary);
        for (std::uint64_t at = 0; out && at < pagefile; at += mib)
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        if (!out) return fail_with("could not write the pagefile");
    }
    constexpr int files = 12;
    std::vector<std::ofstream> outs;
    fs::create_directories(mount / "Data");
    for (int f = 0; f < files; ++f)
        outs.emplace_back(mount / "Data" / fmt::format("file{:02}.bin", f), std::ios::binary);
    for (std::uint64_t written = 0; written < total; written += mib) {
        std::ofstream& out = outs[(written / mib) % files];
        block[0] = static_cast<char>(written / mib);  // no two MiB alike
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
        // Flushing after each MiB hands the data to the file system in round-robin order, which is
        // what interleaves the files' clusters. It also lets the check below see a failed write at
        // once.
        out.flush();
        if (!out) return fail_with("could not fill the volume");
    }
    // Close the files before deleting some of them: a file still open would keep its clusters, and
    // the holes would not appear.
    outs.clear();
    for (int f = 0; f < files; f += 3)
        fs::remove(mount / "Data" / fmt::format("file{:02}.bin", f));
    return true;
}

}  // namespace

bool make_ntfs_volume(const fs::path& dir, const std::string& volume, std::uint64_t bytes,
                      std::uint64_t start_sector) {
    if (!make_zeroed_file(volume, bytes)) return false;
    // A plain file has no partition offset or geometry for mkntfs to ask for, so -p, -H and -S
    // supply them; -F makes it accept something that is not a block device.
    if (!run_shell(fmt::format("mkntfs -F -f -q -c 4096 -s 512 -p {} -H 255 -S 63 -L Data '{}' "
                               ">/dev/null",
                               start_sector, volume)))
        return false;
    const fs::path mount = dir / "mnt";
    fs::create_directories(mount);
    const fs::path pid = dir / "ntfs-3g.pid";
    // With no_detach the driver stays in the process whose number is saved, so the wait after
    // umount watches the right one. The loop polls for the mount for about 5 seconds (50 times 0.1
    // s), then gives up.
    if (!run_shell(fmt::format(
            "ntfs-3g -o no_detach '{}' '{}' >/dev/null 2>&1 & echo $! > '{}'; "
            "for i in $(seq 50); do mountpoint -q '{}' && exit 0; sleep 0.1; done; exit 1",
            volume, mount.string(), pid.string(), mount.string())))
        return false;
    // Of 1200 MiB, 120 go to the pagefile and 300 to the twelve files, 100 of which are deleted
    // again. The result is kept rather than returned at once, because the volume must be unmounted
    // even when filling failed.
    const bool filled = fill_volume(mount, bytes / 10, bytes / 4);
    // ntfs-3g finishes writing after umount returns: wait for it to end.
    const bool unmounted = run_shell(
        fmt::format("umount '{0}' && while kill -0 $(cat '{1}') 2>/dev/null; do sleep 0.1; done",
                    mount.string(), pid.string()));
    return filled && unmounted;
}

bool make_system_disk(const fs::path& dir, const std::string& disk, std::uint64_t size) {
    // A disk of 1024 MiB gives 128, cut to 100; NTFS then starts at 101 MiB and takes 1024 - 102 =
    // 922 MiB, ending at 1023. A disk of 200 MiB gives 25, raised to 33. The subtraction below is
    // unsigned, so the disk must be larger than both partitions' fixed parts.
    const std::uint64_t efi_mib = std::clamp<std::uint64_t>(size / mib / 8, 33, 100);
    const std::uint64_t ntfs_start_mib = 1 + efi_mib;
    // The NTFS volume ends a MiB before the disk does, clear of the backup table.
    const std::uint64_t ntfs_bytes = size - (ntfs_start_mib + 1) * mib;
    const std::string efi = (dir / "efi-volume.raw").string();
    const std::string ntfs = (dir / "system-ntfs-volume.raw").string();
    // The NTFS volume is told its start in sectors (101 MiB is sector 206848), which must match
    // where partition 2 begins and where dd puts it. The partition table is written before the
    // volumes are copied in; conv=notrunc keeps dd from cutting the disk file at the seek point,
    // and seek_bytes lets the offset be given in bytes although blocks are 8 MiB.
    const bool made =
        make_zeroed_file(efi, efi_mib * mib) &&
        run_shell(fmt::format("mkfs.fat -F 32 -n SYSTEM '{}' >/dev/null", efi)) &&
        run_shell(fmt::format("mmd -i '{0}' ::/EFI ::/EFI/Boot && "
                              "head -c 1048576 /dev/urandom > '{1}.bin' && "
                              "mcopy -i '{0}' '{1}.bin' ::/EFI/Boot/bootx64.efi && rm '{1}.bin'",
                              efi, efi)) &&
        make_ntfs_volume(dir, ntfs, ntfs_bytes, ntfs_start_mib * mib / 512) && make_zeroed_file(disk, size) &&
        run_shell(fmt::format("sgdisk -o -n 1:1M:+{}M -t 1:ef00 -n 2:{}M:+{}M -t 2:0700 "
                              "'{}' >/dev/null",
                              efi_mib, ntfs_start_mib, ntfs_bytes / mib, disk)) &&
        run_shell(fmt::format("dd if='{}' of='{}' bs=8M seek=1M oflag=seek_bytes conv=notrunc "
                              "status=none && dd if='{}' of='{}' bs=8M seek={}M oflag=seek_bytes "
                              "conv=notrunc status=none",
                              efi, disk, ntfs, disk, ntfs_start_mib));
    // The volume files are intermediates, removed after success and failure alike; with an error
    // code, a file that was not made does not throw.
    std::error_code ec;
    fs::remove(efi, ec);
    fs::remove(ntfs, ec);
    return made;
}

}  // namespace kd::bench
