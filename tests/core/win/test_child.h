// The Windows tests' child process (tests/win/test_child.cpp), built beside the test executable.
#pragma once

#include "core/platform/known_folders.h"

#include <filesystem>

namespace velm::test {

inline std::filesystem::path windows_test_child() {
    return executable_path().value().parent_path() / "velm-test-child.exe";
}

} // namespace velm::test
