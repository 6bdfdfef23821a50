// minisign's formats read and checked on libsodium.
#include "core/update/minisign.h"

#include "core/platform/mapped_file.h"
#include "core/platform/sodium_on_demand.h"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

namespace velm {

namespace {

// m_state in Blake2b512 is 384 bytes; the build stops if libsodium's state type is larger.
static_assert(sizeof(crypto_generichash_state) <= 384);

// Caps both the signature text and the buffer its Base64 form is decoded into, so the decoded text
// can never exceed what read_minisign_signature accepts.
constexpr std::size_t k_max_signature_text = 16 * 1024;
constexpr std::string_view k_untrusted_prefix = "untrusted comment:";
// The space belongs to the prefix, so the trusted comment is what follows it.
constexpr std::string_view k_trusted_prefix = "trusted comment: ";

// libsodium is opened at the first check; a shell without it verifies nothing.
std::optional<Error> sodium_missing() {
    if (auto why = libsodium_unavailable())
        return Error{"the signature library is not available: " + *why};
    return std::nullopt;
}

// Decodes into a buffer of `max` bytes; fails when the result would not fit, or when `end` stops
// short because a character is not Base64. For example, 42 bytes take 56 Base64 characters and 74
// bytes take 100. A result shorter than `max` is accepted, so callers check the size.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text, std::size_t max) {
    std::vector<std::uint8_t> out(max);
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(length);
    return out;
}

// Lines without their "\n" or "\r\n"; trailing empty lines dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
    // Traced on "a\r\nb\n\n": it yields "a", "b" and "", and the last is dropped. Empty text gives
    // no lines. Empty lines in the middle are kept, so they change the line count that the readers
    // check.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto at = text.find('\n');
        std::string_view line = text.substr(0, at);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (at == std::string_view::npos)
            break;
        text.remove_prefix(at + 1);
    }
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}

// The key id is compared first, so a signature made with another key fails before any signature
// check. The global signature covers the 64 signature bytes followed by the trusted comment, which
// ties that comment to this exact signature.
Result<void> check_global(const MinisignPublicKey& key, const MinisignSignature& sig) {
    if (key.key_id != sig.key_id)
        return Error{"the signature was made with another key"};
    std::vector<unsigned char> signed_part(sig.signature.begin(), sig.signature.end());
    signed_part.insert(signed_part.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (crypto_sign_verify_detached(sig.global_signature.data(), signed_part.data(),
                                    signed_part.size(), key.key.data()) != 0)
        return Error{"the trusted comment's signature is not valid"};
    return {};
}

// `message` is either the whole content (legacy) or its 64-byte digest (prehashed).
Result<void> check_signature(const MinisignPublicKey& key, const MinisignSignature& sig,
                             const unsigned char* message, std::size_t length) {
    if (crypto_sign_verify_detached(sig.signature.data(), message, length, key.key.data()) != 0)
        return Error{"the signature does not match the content"};
    return {};
}

} // namespace

Result<MinisignPublicKey> read_minisign_public_key(std::string_view stored) {
    if (auto missing = sodium_missing())
        return *missing;
    // The stored key is the whole key file in Base64, decoded into at most 1024 bytes, which is
    // then split into its two lines.
    auto file = decode_base64(stored, 1024);
    if (!file)
        return Error{"the update key is not Base64"};
    std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
    auto lines = lines_of(text);
    if (lines.size() != 2 || !lines[0].starts_with(k_untrusted_prefix))
        return Error{"the update key is not a minisign public key file"};
    // 42 bytes: two algorithm bytes, an 8-byte key id and a 32-byte Ed25519 key (2 + 8 + 32).
    auto raw = decode_base64(lines[1], 42);
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
        return Error{"the update key is not an Ed25519 minisign key"};
    MinisignPublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

Result<MinisignSignature> read_minisign_signature(std::string_view text) {
    if (auto missing = sodium_missing())
        return *missing;
    if (text.size() > k_max_signature_text)
        return Error{"the signature is too long"};
    auto lines = lines_of(text);
    if (lines.size() != 4 || !lines[0].starts_with(k_untrusted_prefix) ||
        !lines[2].starts_with(k_trusted_prefix))
        return Error{"the signature is not a minisign signature file"};
    // 74 bytes: two algorithm bytes, an 8-byte key id and a 64-byte signature (2 + 8 + 64); the
    // global line is a bare 64-byte signature.
    auto raw = decode_base64(lines[1], 74);
    auto global = decode_base64(lines[3], 64);
    if (!raw || raw->size() != 74 || !global || global->size() != 64)
        return Error{"the signature is not a minisign signature file"};
    MinisignSignature sig;
    // The second algorithm byte chooses the form: 'd' for legacy and 'D' for prehashed. Anything
    // else is refused.
    if ((*raw)[0] == 'E' && (*raw)[1] == 'd')
        sig.algorithm = MinisignSignature::Algorithm::Legacy;
    else if ((*raw)[0] == 'E' && (*raw)[1] == 'D')
        sig.algorithm = MinisignSignature::Algorithm::Prehashed;
    else
        return Error{"the signature's algorithm is not known"};
    std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
    std::memcpy(sig.signature.data(), raw->data() + 10, 64);
    // The comment is stored without its prefix or line end, and check_global verifies exactly
    // these bytes.
    sig.trusted_comment = lines[2].substr(k_trusted_prefix.size());
    std::memcpy(sig.global_signature.data(), global->data(), 64);
    return sig;
}

Result<MinisignSignature> read_minisign_signature_base64(std::string_view base64) {
    if (auto missing = sodium_missing())
        return *missing;
    // Two layers: this decode yields the file's text, which is then parsed line by line. The 16
    // KiB buffer limits the decoded text to what read_minisign_signature accepts.
    auto text = decode_base64(base64, k_max_signature_text);
    if (!text)
        return Error{"the signature is not Base64"};
    return read_minisign_signature(
        std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

Blake2b512::Blake2b512() {
    // Unkeyed, with the 64-byte output length, which matches Blake2b512Digest; the state lives in
    // the aligned m_state buffer.
    crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(m_state.data()), nullptr, 0,
                            crypto_generichash_BYTES_MAX);
}

void Blake2b512::update(std::span<const std::byte> bytes) {
    crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(m_state.data()),
                              reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Writes all 64 bytes of the digest from the fed state.
Blake2b512Digest Blake2b512::finish() {
    Blake2b512Digest digest{};
    crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(m_state.data()),
                             digest.data(), digest.size());
    return digest;
}

// Only the prehashed form can be checked from a digest. The order is key id, then global
// signature, then the signature over the 64 digest bytes.
Result<void> verify_minisign_digest(const MinisignPublicKey& key, const MinisignSignature& sig,
                                    const Blake2b512Digest& digest) {
    if (auto missing = sodium_missing())
        return *missing;
    if (sig.algorithm != MinisignSignature::Algorithm::Prehashed)
        return Error{"a legacy signature needs the whole content"};
    if (auto global = check_global(key, sig); !global)
        return global;
    return check_signature(key, sig, digest.data(), digest.size());
}

Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& sig,
                             std::span<const std::byte> content) {
    if (auto missing = sodium_missing())
        return *missing;
    // The prehashed form hashes the whole content in one update and goes through the digest path,
    // which checks again that libsodium is available.
    if (sig.algorithm == MinisignSignature::Algorithm::Prehashed) {
        Blake2b512 hash;
        hash.update(content);
        return verify_minisign_digest(key, sig, hash.finish());
    }
    if (auto global = check_global(key, sig); !global)
        return global;
    return check_signature(key, sig, reinterpret_cast<const unsigned char*>(content.data()),
                           content.size());
}

// The span from bytes() is used only while `mapped` is alive, so the mapping outlasts the check;
// opening fails before anything is verified.
Result<void> verify_minisign_file(const MinisignPublicKey& key, const MinisignSignature& sig,
                                  const std::filesystem::path& file) {
    auto mapped = MappedFile::open(file);
    if (!mapped)
        return Error{mapped.error()};
    return verify_minisign(key, sig, mapped.value().bytes());
}

} // namespace velm
