#include "fuzz/scratch_files.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/emulated/emulated_host.h"
#include "platform/sys.h"

namespace kd::fuzz {
namespace {

namespace fs = std::filesystem;

class ScratchFolder {
  public:
    ScratchFolder() {
        std::error_code ec;
        const fs::path shm = "/dev/shm";
        const fs::path parent = fs::is_directory(shm, ec) && ::access(shm.c_str(), W_OK) == 0
                                    ? shm
                                    : fs::temp_directory_path();
        path_ = parent / ("kd-fuzz-" + std::to_string(::getpid()));
        fs::create_directories(path_);
    }
    ~ScratchFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

struct Scratch {
    sys::ScopedHost host{std::make_unique<emulated::EmulatedHost>(emulated::bare_machine())};
    ScratchFolder folder;
};

Scratch& scratch() {
    static Scratch instance;
    return instance;
}

}  // namespace

std::string write_scratch_file(std::string_view name, Input bytes) {
    const fs::path path = scratch().folder.path() / fs::path(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "cannot write the scratch file %s\n", path.c_str());
        std::abort();
    }
    return path.string();
}

std::string fresh_scratch_path(std::string_view name) {
    const fs::path path = scratch().folder.path() / fs::path(name);
    std::error_code ec;
    fs::remove_all(path, ec);
    return path.string();
}

}  // namespace kd::fuzz
