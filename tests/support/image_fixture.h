// A test with the bare emulated machine as the host and a temporary folder for image files.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/emulated/emulated_host.h"
#include "platform/sys.h"
#include "tests/support/native_file.h"
#include "tests/support/temp_folder.h"

namespace kd::test {

class ImageFileTest : public ::testing::Test {
  protected:
    sys::ScopedHost host_{std::make_unique<emulated::EmulatedHost>(emulated::bare_machine())};
    TempFolder folder_;

    std::string file(const std::string& name) const { return (folder_ / name).string(); }
};

}  // namespace kd::test
