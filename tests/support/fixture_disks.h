// The disks made by tests/fixtures/make-disks, built once per build tree and shared by every
// test. Tests read them; a test that writes to a disk copies it first (copy_fixture_disk).
#pragma once

#include <filesystem>
#include <string>

namespace kd::testing {

// The folder holding the fixture disks and machine.json; the test fails (and the path is
// empty) when the script cannot build them.
std::filesystem::path fixture_disks();

// A sparse copy of fixture disk `name` in `folder`; returns its path.
std::filesystem::path copy_fixture_disk(const std::string& name,
                                        const std::filesystem::path& folder);

}  // namespace kd::testing
