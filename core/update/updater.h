// The update facility of this system: HTTPS on libcurl, minisign on libsodium, and the hand-over
// to the installer helper shipped in the application folder.
#pragma once

#include "core/update/http.h"
#include "core/update/minisign.h"
#include "core/update/update_flow.h"

#include <chrono>
#include <filesystem>
#include <optional>

namespace velm {

// Largest update answer and package that are read.
inline constexpr std::uint64_t k_max_update_answer_bytes = 1 << 20;
inline constexpr std::uint64_t k_max_update_package_bytes = std::uint64_t{1} << 30;

// Streams the package into a new file (which must not exist yet) and hashes it on the way, so
// that neither the package nor its digest ever needs the whole content in memory. The digest
// serves a prehashed signature. Any thread.
Result<Blake2b512Digest> download_package(const HttpsRequest& request,
                                          const std::filesystem::path& file,
                                          const UpdateChunkCallback& on_chunk);

// With the build's endpoint and key for the role; fails when the key cannot be read.
Result<std::unique_ptr<UpdateFacility>> make_update_facility(UpdateFacilitySetup setup);

} // namespace velm
