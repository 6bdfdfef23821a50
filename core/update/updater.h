// The update facility of this system: HTTPS on libcurl, minisign on libsodium, and the hand-over
// to the installer helper shipped in the application folder.
#pragma once

#include "core/identity/app_identity.h"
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

// The package's pace: a quarter of a 1 Mbit/s line (about 122 KiB/s in payload) on average
// after the first 30 seconds. Such a line passes with room to spare even when shared; a trickle
// of 2 KiB/s fails after about 32 seconds, and no package takes longer than
// pace_time_bound(k_package_pace, its size): 30 s + 32 s per MiB, 9 h 6 min for the largest.
inline constexpr PaceRule k_package_pace{.min_bytes_per_second = 32 * 1024,
                                         .grace = std::chrono::seconds(30)};

// Whether this shell handed over to the installer while a service manager runs it: it then ends
// with k_update_handover_exit_status (install.h). Any thread.
bool update_handed_over_to_manager();

// The private folder under the role's data folder where packages wait while they download and
// until the installer has unpacked them.
Result<std::filesystem::path> update_staging_dir(const AppIdentity& identity);
// Empties it: at start no flow runs, so whatever is there was left by a shell that was killed
// or by an installer that never ran.
void clean_update_staging(const AppIdentity& identity);

// Streams the package into a new file (which must not exist yet) and hashes it on the way, so
// that neither the package nor its digest ever needs the whole content in memory. The digest
// serves a prehashed signature. Any thread.
Result<Blake2b512Digest> download_package(const HttpsRequest& request,
                                          const std::filesystem::path& file,
                                          const UpdateChunkCallback& on_chunk);

// With the build's endpoint and key for the role; fails when the key cannot be read.
Result<std::unique_ptr<UpdateFacility>> make_update_facility(UpdateFacilitySetup setup);

} // namespace velm
