// minisign public keys and signatures, verified with libsodium's Ed25519 and BLAKE2b-512.
#pragma once

#include "core/base/result.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace velm {

using MinisignKeyId = std::array<std::uint8_t, 8>;
using Blake2b512Digest = std::array<std::uint8_t, 64>;

struct MinisignPublicKey {
    MinisignKeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
    enum class Algorithm {
        Legacy,    // "Ed": the signature covers the file itself
        Prehashed, // "ED": it covers the file's BLAKE2b-512 digest
    };
    Algorithm algorithm = Algorithm::Prehashed;
    MinisignKeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    // Covers the signature followed by the trusted comment.
    std::array<std::uint8_t, 64> global_signature{};
};

// A key as the build stores it: Base64 of the public key file (comment line, key line).
Result<MinisignPublicKey> read_minisign_public_key(std::string_view stored);
// A signature file's text: untrusted comment, signature, trusted comment, global signature.
Result<MinisignSignature> read_minisign_signature(std::string_view text);
// The same file's text in Base64, as an update answer carries it.
Result<MinisignSignature> read_minisign_signature_base64(std::string_view base64);

// BLAKE2b-512 fed piece by piece, so a large file never has to be held in memory.
class Blake2b512 {
public:
    Blake2b512();
    void update(std::span<const std::byte> bytes);
    Blake2b512Digest finish();

private:
    alignas(64) std::array<unsigned char, 384> m_state;
};

// Checks the key id, the trusted comment's global signature and then the signature itself.
// The digest serves the prehashed form; the legacy form needs the whole content.
Result<void> verify_minisign_digest(const MinisignPublicKey& key, const MinisignSignature& sig,
                                    const Blake2b512Digest& digest);
Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& sig,
                             std::span<const std::byte> content);
// A file of either form, read through a mapping.
Result<void> verify_minisign_file(const MinisignPublicKey& key, const MinisignSignature& sig,
                                  const std::filesystem::path& file);

} // namespace velm
