#include "tests/support/described_machine.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "platform/byte_order.h"
#include "platform/emulated/emulated_host.h"

namespace kd::testing {

DescribedMachine::DescribedMachine(const std::string& fields) {
    file_ = folder_.path() / "host.json";
    std::ofstream(file_) << "{" << fields << "}";
}

std::filesystem::path DescribedMachine::disk(const std::string& name, std::uint32_t sector,
                                             std::uint32_t sectors) const {
    const auto path = folder_.path() / name;
    std::vector<std::byte> bytes(std::size_t{sector} * sectors);
    for (std::uint32_t i = 0; i < sectors; ++i)
        bytes::store_le<std::uint32_t>(bytes.data() + std::size_t{i} * sector, i);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
}

std::unique_ptr<sys::ScopedHost> DescribedMachine::start() const {
    auto d = emulated::load_description(file_);
    if (!d) {
        ADD_FAILURE() << d.error().message();
        return nullptr;
    }
    return std::make_unique<sys::ScopedHost>(
        std::make_unique<emulated::EmulatedHost>(std::move(*d)));
}

}  // namespace kd::testing
