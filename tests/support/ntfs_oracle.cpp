#include "tests/support/ntfs_oracle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "tests/support/fixture_disks.h"
#include "tests/support/native_file.h"
#include "tests/support/temp_folder.h"
#include "tests/support/tool_run.h"

namespace kd::test {

std::vector<std::pair<std::uint64_t, std::uint64_t>> clusters_of(
    const std::string& volume, const std::vector<std::string>& paths) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
    for (const std::string& path : paths) {
        const auto listed = run_tool({"ntfscluster", "-F", path, volume});
        EXPECT_EQ(listed.status, 0) << listed.output;
        std::istringstream in(listed.output);
        bool data = false;  // inside the listing of the unnamed $DATA attribute
        for (std::string line; std::getline(in, line);) {
            if (line.find("0x80 - non-resident") != std::string::npos) {
                data = true;
                continue;
            }
            std::istringstream fields(line);
            std::uint64_t vcn = 0, lcn = 0, length = 0;
            if (data && fields >> vcn >> lcn >> length)
                runs.emplace_back(lcn, length);
            else if (data && line.find("0x") != std::string::npos)
                data = false;
        }
    }
    return runs;
}

std::vector<bool> used_clusters(const std::string& volume, std::uint64_t count) {
    const auto dumped =
        run_tool({"sh", "-c", "ntfscat '" + volume + "' '$Bitmap' | od -An -v -tu1"});
    std::istringstream in(dumped.output);
    std::vector<bool> used;
    for (unsigned byte = 0; used.size() < count && in >> byte;)
        for (int bit = 0; bit < 8 && used.size() < count; ++bit)
            used.push_back(((byte >> bit) & 1) != 0);
    return used;
}

std::uint64_t fixture_file_offset(const std::string& path) {
    TempFolder dir;
    const std::string volume = (dir.path() / "windows.ntfs").string();
    EXPECT_EQ(run_tool({"dd", "if=" + (testing::fixture_disks() / "windows-gpt.img").string(),
                        "of=" + volume, "bs=512", "skip=116736", "count=327680", "status=none"})
                  .status,
              0);
    const auto runs = clusters_of(volume, {path});
    EXPECT_FALSE(runs.empty()) << path;
    return runs.empty() ? 0 : windows_offset + runs.front().first * cluster;
}

}  // namespace kd::test

namespace kd::test {

void write_expected_clone(const std::string& disk, const std::string& expected) {
    TempFolder dir;
    const std::string volume = (dir.path() / "windows.ntfs").string();
    EXPECT_EQ(run_tool({"dd", "if=" + disk, "of=" + volume, "bs=512", "skip=116736",
                        "count=327680", "status=none"})
                  .status,
              0);
    const std::uint64_t clusters = windows_length / cluster;
    std::vector<bool> zeroed = used_clusters(volume, clusters);
    EXPECT_EQ(zeroed.size(), clusters);
    zeroed.flip();  // free clusters are not copied
    for (auto [lcn, length] :
         clusters_of(volume, {"/pagefile.sys", "/hiberfil.sys", "/swapfile.sys",
                              "/System Volume Information/tracking.log"}))
        for (std::uint64_t c = lcn; c < lcn + length && c < clusters; ++c)
            zeroed[c] = true;
    std::vector<std::byte> bytes = read_native_file(disk);
    for (std::uint64_t c = 0; c < zeroed.size(); ++c)
        if (zeroed[c])
            std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(windows_offset + c * cluster),
                        cluster, std::byte{0});
    std::filesystem::remove(expected);
    write_native_file(expected, 0, bytes);
}

}  // namespace kd::test
