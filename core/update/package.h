// The update package: the application folder packed as a tar archive (optionally compressed),
// with the manifest velm-manifest.json at its root naming the version inside.
#pragma once

#include "core/base/result.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velm {

inline constexpr std::string_view k_manifest_name = "velm-manifest.json";

// The "version" of a manifest's text; fails unless it is a semantic version.
Result<std::string> manifest_version(std::string_view manifest_text);
// The same, read from a manifest file of the installed tree.
Result<std::string> read_manifest_file_version(const std::filesystem::path& manifest);
// The same, read from the manifest inside a package without unpacking anything else.
Result<std::string> read_package_version(const std::filesystem::path& package);

// The regular files at the package's root that their owner may run, without unpacking anything.
Result<std::vector<std::string>> read_package_executables(const std::filesystem::path& package);

// Unpacks into an existing, empty folder. Only folders and regular files are taken, under
// names without ".." or a leading "/"; anything else fails the whole unpack. Modes keep at most
// rwxr-xr-x, and every folder gets rwx for its owner.
Result<void> unpack_package(const std::filesystem::path& package,
                            const std::filesystem::path& destination);

} // namespace velm
