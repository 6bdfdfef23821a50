// minisign verification against signatures made by Debian's minisign tool.
#include "core/update/minisign.h"
#include "core/update/settings.h"
#include "tests/core/update_support.h"

#include <gtest/gtest.h>

namespace velm {
namespace {

using test::minisign_sign;
using test::read_file;
using test::write_file;

// Parses the public key stored in the Tv role's update settings, the half that matches
// test::dev_secret_key(). EXPECT_TRUE is used instead of ASSERT_TRUE because gtest's fatal
// assertions only compile in functions returning void.
MinisignPublicKey dev_key() {
    auto key = read_minisign_public_key(update_settings(Role::Tv).public_key);
    EXPECT_TRUE(key.ok());
    return key.value();
}

// Returns text with the zero-based line index replaced by line. It splits on '\n' and keeps every
// separator, so a trailing newline survives. For "a\nb\n", index 1 and "X", the pieces are "a",
// "b" and "" and the result is "a\nX\n". An index beyond the last piece leaves text unchanged.
std::string replace_line(const std::string& text, int index, const std::string& line) {
    std::string out;
    std::size_t start = 0;
    // Using <= instead of < gives the empty piece after a final newline its own turn; the npos
    // check below ends the loop.
    for (int i = 0; start <= text.size(); ++i) {
        auto end = text.find('\n', start);
        // When end is npos, end - start is huge and substr clamps it to the rest of the text.
        std::string current = text.substr(start, end - start);
        out += (i == index ? line : current);
        if (end == std::string::npos)
            break;
        out += '\n';
        start = end + 1;
    }
    return out;
}

// Each test runs twice. The parameter false makes the tool write a prehashed signature, and true
// makes it write the legacy form. Every run gets a fresh folder and package.
class UpdateMinisign : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        std::string content;
        // Builds 300000 bytes from a fixed formula, so each run signs the same content; the char
        // conversion wraps the growing values.
        for (int i = 0; i < 300000; ++i)
            content += static_cast<char>(i * 7 + i / 251);
        write_file(m_package, content);
        // Reads the signature text the tool writes next to the package. The fixed trusted comment
        // lets the tests compare it after parsing.
        m_signature =
            read_file(minisign_sign(m_package, test::dev_secret_key(), "timestamp:1 file:p",
                                    /*legacy=*/GetParam()));
    }
    test::TempDir m_dir;
    // m_dir is declared first, so it is constructed before this initializer uses it.
    std::filesystem::path m_package = m_dir / "package.tar";
    std::string m_signature;
};

TEST_P(UpdateMinisign, AcceptsTheToolsSignatureOfTheFile) {
    auto sig = read_minisign_signature(m_signature);
    ASSERT_TRUE(sig.ok()) << sig.error();
    // The parsed algorithm must match the form the tool was asked to produce.
    EXPECT_EQ(sig.value().algorithm, GetParam() ? MinisignSignature::Algorithm::Legacy
                                                : MinisignSignature::Algorithm::Prehashed);
    EXPECT_EQ(sig.value().trusted_comment, "timestamp:1 file:p");
    // The same signature is checked three ways: by file path, against the bytes in memory, and,
    // for the prehashed form, against a digest.
    EXPECT_TRUE(verify_minisign_file(dev_key(), sig.value(), m_package).ok());

    std::string content = read_file(m_package);
    auto bytes = std::as_bytes(std::span(content));
    EXPECT_TRUE(verify_minisign(dev_key(), sig.value(), bytes).ok());
    if (!GetParam()) {
        // Hashed in uneven pieces, as a download arrives.
        Blake2b512 hash;
        // 300000 bytes make 39 pieces: 38 of 7777 bytes and a last one of 300000 − 295526 = 4474,
        // which std::min keeps inside the span.
        for (std::size_t at = 0; at < bytes.size(); at += 7777)
            hash.update(bytes.subspan(at, std::min<std::size_t>(7777, bytes.size() - at)));
        EXPECT_TRUE(verify_minisign_digest(dev_key(), sig.value(), hash.finish()).ok());
    } else {
        // For the legacy form, this only shows that the digest of empty input is refused.
        EXPECT_FALSE(verify_minisign_digest(dev_key(), sig.value(), Blake2b512().finish()).ok());
    }

    // As the update answer carries it.
    std::string encoded;
    test::write_file(m_dir / "sig", m_signature);
    // With -w0, base64 writes the whole signature file as one unbroken line, the form
    // read_minisign_signature_base64 reads.
    test::run_or_throw("base64 -w0 " + test::shell_quote(m_dir / "sig") + " > " +
                       test::shell_quote(m_dir / "sig.b64"));
    auto from_base64 = read_minisign_signature_base64(read_file(m_dir / "sig.b64"));
    ASSERT_TRUE(from_base64.ok()) << from_base64.error();
    EXPECT_TRUE(verify_minisign_file(dev_key(), from_base64.value(), m_package).ok());
}

TEST_P(UpdateMinisign, RefusesAChangedByteOfThePackage) {
    auto sig = read_minisign_signature(m_signature);
    ASSERT_TRUE(sig.ok());
    std::string content = read_file(m_package);
    // Flips the lowest bit at offsets 0, 150000 and 299999; the streamed offset names whichever
    // case passes by mistake.
    for (std::size_t at : {std::size_t{0}, content.size() / 2, content.size() - 1}) {
        std::string changed = content;
        changed[at] = static_cast<char>(changed[at] ^ 0x01);
        EXPECT_FALSE(
            verify_minisign(dev_key(), sig.value(), std::as_bytes(std::span(changed))).ok())
            << at;
    }
    // Dropping the last byte must also fail.
    EXPECT_FALSE(verify_minisign(dev_key(), sig.value(),
                                 std::as_bytes(std::span(content)).first(content.size() - 1))
                     .ok());
}

TEST_P(UpdateMinisign, RefusesAChangedTrustedComment) {
    auto sig = read_minisign_signature(
        replace_line(m_signature, 2, "trusted comment: timestamp:2 file:p"));
    ASSERT_TRUE(sig.ok());
    auto verdict = verify_minisign_file(dev_key(), sig.value(), m_package);
    EXPECT_FALSE(verdict.ok());
}

TEST_P(UpdateMinisign, RefusesASignatureByAnotherKey) {
    // Signs a copy so that the tool's output file does not replace the one SetUp wrote next to the
    // package.
    auto other = test::minisign_generate(m_dir.path());
    std::filesystem::path copy = m_dir / "copy.tar";
    std::filesystem::copy_file(m_package, copy);
    auto sig = read_minisign_signature(
        read_file(minisign_sign(copy, other.secret, "timestamp:1 file:p", GetParam())));
    ASSERT_TRUE(sig.ok());
    EXPECT_FALSE(verify_minisign_file(dev_key(), sig.value(), m_package).ok());
    // The same signature does check out against its own key: the refusal is the key's.
    auto other_key = read_minisign_public_key(other.stored_public);
    ASSERT_TRUE(other_key.ok()) << other_key.error();
    // Shows that the refusal above comes from the key and not from a broken signature.
    EXPECT_TRUE(verify_minisign_file(other_key.value(), sig.value(), m_package).ok());

    // Another key's signature under our key id still fails on the key itself.
    MinisignSignature forged = sig.value();
    // Only the key id is swapped; the signature bytes still come from the other secret key, so a
    // matching id is not enough to pass.
    forged.key_id = dev_key().key_id;
    EXPECT_FALSE(verify_minisign_file(dev_key(), forged, m_package).ok());
}

// Names the two runs Prehashed and Legacy instead of 0 and 1.
INSTANTIATE_TEST_SUITE_P(Forms, UpdateMinisign, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Legacy" : "Prehashed"; });

TEST(UpdateMinisignText, RefusesMalformedSignatureTexts) {
    // The four lines, in order: untrusted comment, signature, trusted comment, global signature.
    const std::string good = "untrusted comment: signature from minisign secret key\n"
                             "RUS8Aj3957/IOputwwKLbbZm2mmDKbMa6+cZmhZImzWZ9wWlpjEzDITmz/"
                             "XTEEq7IjVArQwnCa3uR006Wo2DDfD9EgdO/RbSkwQ=\n"
                             "trusted comment: test comment\n"
                             "n9Bxy1OVRZjr/wviochidlgqWggGTlKJDikS6nNa/"
                             "bNOGssjyRxbxVhJWi+S1xeVcDJjQNCFWlYciFn3q9hYAg==\n";
    ASSERT_TRUE(read_minisign_signature(good).ok());
    // A carriage return at the end of the first line, as a CRLF file would leave, is still
    // accepted.
    ASSERT_TRUE(read_minisign_signature(replace_line(good, 0, "untrusted comment: x\r")).ok());
    // Each entry breaks one thing: emptiness, too few lines, a wrong first label, swapped labels,
    // a signature line with its end altered, with text that is not Base64, or with its first
    // characters changed, a short or empty last line, an extra line, and 20000 trailing bytes.
    const std::string bad[] = {
        "",
        "untrusted comment: only one line\n",
        replace_line(good, 0, "comment: missing its word"),
        replace_line(good, 2, "untrusted comment: in the trusted place"),
        replace_line(good, 1,
                     "RUS8Aj3957/IOputwwKLbbZm2mmDKbMa6+cZmhZImzWZ9wWlpjEzDITmz/"
                     "XTEEq7IjVArQwnCa3uR006Wo2DDfD9EgdO/RbSkw=="),
        replace_line(good, 1, "not base64 at all!"),
        replace_line(good, 1,
                     "RXS8Aj3957/IOputwwKLbbZm2mmDKbMa6+cZmhZImzWZ9wWlpjEzDITmz/"
                     "XTEEq7IjVArQwnCa3uR006Wo2DDfD9EgdO/RbSkwQ="),
        replace_line(good, 3, "n9Bxy1OVRZjr"),
        replace_line(good, 3, ""),
        good + "one more line\n",
        good + std::string(20000, 'x'),
    };
    for (const std::string& text : bad)
        EXPECT_FALSE(read_minisign_signature(text).ok()) << text;
    // The Base64 reader refuses both undecodable and empty input.
    EXPECT_FALSE(read_minisign_signature_base64("!!!").ok());
    EXPECT_FALSE(read_minisign_signature_base64("").ok());
}

TEST(UpdateMinisignText, RefusesMalformedKeys) {
    // The last entry is the stored key cut to its first 148 characters.
    const std::string bad[] = {
        "",
        "RWS8Aj3957/IOlE+cIviYFbeNBACnLZhH3j0R3K/8yaZSIbPT2rdSaNW", // the key line alone, not
                                                                    // Base64 of the file
        "dW50cnVzdGVkIGNvbW1lbnQ6IHgK",                             // a comment line only
        std::string(update_settings(Role::Tv).public_key).substr(0, 148),
    };
    for (const std::string& key : bad)
        EXPECT_FALSE(read_minisign_public_key(key).ok()) << key;
}

} // namespace
} // namespace velm
