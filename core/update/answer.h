// Reading the update server's answer: the offered version and where its package is.
#pragma once

#include "core/base/result.h"

#include <optional>
#include <string>
#include <string_view>

namespace velm {

struct UpdateOffer {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;
    // Base64 of the package's minisign signature file.
    std::string signature;
};

// The answer's "platforms" member for `platform` when the answer has "platforms", else its
// top-level "url" and "signature". Fails on anything that is not such an answer, a version that
// is not a semantic version, a missing platform entry, or a package address that is not HTTPS.
Result<UpdateOffer> read_update_answer(std::string_view body, std::string_view platform);

} // namespace velm
