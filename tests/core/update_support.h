// Helpers of the update tests: the local HTTPS update server with a CA made for the test,
// signatures made by Debian's minisign tool, and packages packed by tar.
#pragma once

#include "core/platform/process.h"
#include "tests/core/process_support.h"
#include "tests/core/test_support.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace velm::test {

inline std::filesystem::path update_test_dir() {
    return std::filesystem::path(VELM_SOURCE_DIR) / "tests" / "update";
}

// The development key's secret half; its public half is what the shell is built with.
inline std::filesystem::path dev_secret_key() {
    return update_test_dir() / "dev-update-key.sec";
}

inline std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

inline void run_or_throw(const std::string& command) {
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

// Signs with the minisign tool; `legacy` asks for the old form that signs the file itself.
inline std::filesystem::path minisign_sign(const std::filesystem::path& file,
                                           const std::filesystem::path& secret_key,
                                           const std::string& trusted_comment = "velm test",
                                           bool legacy = false) {
    std::filesystem::path signature = file.string() + (legacy ? ".legacy.minisig" : ".minisig");
    run_or_throw("minisign -S -s " + shell_quote(secret_key) + " -m " + shell_quote(file) + " -x " +
                 shell_quote(signature) + " -t " + shell_quote(trusted_comment) +
                 (legacy ? " -l" : "") + " >/dev/null 2>&1 </dev/null");
    return signature;
}

// A fresh key pair made by the minisign tool; the public half as the build stores it.
struct MinisignKeyPair {
    std::filesystem::path secret;
    std::string stored_public;
};
inline MinisignKeyPair minisign_generate(const std::filesystem::path& dir) {
    MinisignKeyPair pair{dir / "other.sec", {}};
    run_or_throw("minisign -G -W -f -p " + shell_quote(dir / "other.pub") + " -s " +
                 shell_quote(pair.secret) + " >/dev/null 2>&1 </dev/null");
    run_or_throw("base64 -w0 " + shell_quote(dir / "other.pub") + " > " +
                 shell_quote(dir / "other.pub.b64"));
    pair.stored_public = read_file(dir / "other.pub.b64");
    return pair;
}

// The local update server on 127.0.0.1 with a certificate from a CA made for this test only.
class UpdateTestServer {
public:
    UpdateTestServer() {
        std::filesystem::create_directories(m_dir / "tls");
        std::filesystem::create_directories(root());
        run_or_throw(shell_quote(update_test_dir() / "make-test-ca.sh") + " " +
                     shell_quote(m_dir / "tls") + " 127.0.0.1 localhost");
        auto spawned = ProcessLauncher::shared()->spawn(SpawnRequest{
            .program = node_program(),
            .args = {(update_test_dir() / "server.mjs").string(), "--root", root().string(),
                     "--cert", (m_dir / "tls" / "server.pem").string(), "--key",
                     (m_dir / "tls" / "server.key").string()},
            .env = {},
            .cwd = std::nullopt,
        });
        if (!spawned)
            throw std::runtime_error(spawned.error());
        m_process = std::move(spawned.value());
        std::string output;
        char buffer[4096];
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (output.find('\n') == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("the update server did not start");
            m_process.output.wait_readable(std::chrono::milliseconds(200));
            auto chunk = m_process.output.read_now(buffer);
            if (chunk.status == PipeStatus::Data)
                output.append(buffer, chunk.size);
            else if (chunk.status == PipeStatus::End || chunk.status == PipeStatus::Failed)
                throw std::runtime_error("the update server ended: " + output);
        }
        m_port = std::stoi(output.substr(output.find(' ') + 1));
    }
    ~UpdateTestServer() { m_process.child.kill_tree(); }
    UpdateTestServer(const UpdateTestServer&) = delete;
    UpdateTestServer& operator=(const UpdateTestServer&) = delete;

    std::filesystem::path root() const { return m_dir / "www"; }
    std::filesystem::path ca_bundle() const { return m_dir / "tls" / "ca.pem"; }
    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(m_port) + path;
    }
    int port() const { return m_port; }

private:
    TempDir m_dir;
    SpawnedProcess m_process;
    int m_port = 0;
};

} // namespace velm::test
