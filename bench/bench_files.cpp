/*
 * Prepares the disk files and the machine description the bench works on, and empties the page
 * cache between timed runs. The functions that create files report a failure through fail_with, so
 * their callers can hand the false on without a message of their own. same_contents gives false
 * without a word, and settle has no result.
 */
#include "bench/bench_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

namespace kd::bench {

namespace {
constexpr std::uint64_t mib = 1ull << 20;
}

bool fail_with(const std::string& message) {
    fmt::print(stderr, "kd_image_bench: {}\n", message);
    return false;
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool make_zeroed_file(const std::string& path, std::uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail_with("could not create " + path);
    // One buffer serves every write: a 20 MiB file is written as 8, 8 and 4 MiB at offsets 0, 8
    // and 16 MiB.
    const std::vector<char> zeros(8 * mib, 0);
    bool ok = true;
    for (std::uint64_t at = 0; ok && at < size; at += zeros.size()) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), size - at));
        // A short write counts as a failure and ends the loop; the rest is not retried.
        ok = ::pwrite(fd, zeros.data(), n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
    }
    // Forces the data to storage, so that a late write-back error is reported here and not lost at
    // close.
    ok = ok && ::fdatasync(fd) == 0;
    ::close(fd);
    return ok || fail_with("could not write " + path);
}

std::string load_average() {
    std::istringstream loads(read_text("/proc/loadavg"));
    std::string one, five, fifteen;
    loads >> one >> five >> fifteen;
    return fmt::format("{} {} {}", one, five, fifteen);
}

bool same_contents(const std::string& a, const std::string& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> p(8 * mib), q(8 * mib);
    while (x && y) {
        x.read(p.data(), static_cast<std::streamsize>(p.size()));
        y.read(q.data(), static_cast<std::streamsize>(q.size()));
        // The last read of a file sets eof with a short count, or with 0 when the size is a
        // multiple of 8 MiB, so only the bytes really read are compared.
        if (x.gcount() != y.gcount() || !std::equal(p.begin(), p.begin() + x.gcount(), q.begin()))
            return false;
    }
    // A file that could not be opened skips the loop without reaching eof, which gives false.
    return x.eof() && y.eof();
}

bool write_bench_machine(const std::filesystem::path& machine, const std::string& source,
                         const std::string& target, const std::string& target_serial,
                         const std::string& source_volumes) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(machine / "sys" / "tools", ec);
    { std::ofstream system(machine / "system.img", std::ios::binary); }
    // resize_file needs an existing file, hence the empty one made just before.
    fs::resize_file(machine / "system.img", 64 * mib, ec);
    if (ec) return fail_with("could not make the machine's system disk in " + machine.string());
    std::ofstream out(machine / "host.json");
    // Doubled braces are literal ones to fmt; source_volumes comes in as an argument, so its own
    // braces stay single. The system volume covers 1 MiB to 63 MiB of the 64 MiB disk.
    out << fmt::format(R"({{
  "executable_path": "sys/tools/Korvadisk.exe",
  "system_drive": "{}",
  "disks": [
    {{"number": 0, "image": "system.img", "serial": "KDBENCH-SYSTEM-0"}},
    {{"number": 1, "image": "{}", "serial": "KDBENCH-SOURCE-1"}},
    {{"number": 2, "image": "{}", "serial": "{}"}}
  ],
  "volumes": [
    {{"extents": [{{"disk": 0, "offset": 1048576, "length": 65011712}}],
     "mount_points": ["sys"], "file_system": "NTFS",
     "space": {{"total": 65011712, "free": 60000000}}}}{}
  ]
}}
)",
                       (machine / "sys").string(), source, target, target_serial, source_volumes);
    return out.good() || fail_with("could not write the machine description");
}

// The sync has to come first: POSIX_FADV_DONTNEED drops clean pages and leaves dirty ones cached.
// A file that cannot be opened is skipped.
void settle(const std::string& source, const std::string& target) {
    ::sync();
    for (const std::string& path : {source, target}) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0) continue;
        (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

}  // namespace kd::bench
