// Shared fixtures of the core tests: a private temporary folder and scoped environment values.
#pragma once

#include "core/platform/pipe.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velm::test {

// What differs per system, in test_support_<system>.cpp.
// A new folder of its own under the system's temporary folder.
std::filesystem::path make_temp_dir();
// Sets, or with nullopt removes, a variable of this process's environment.
void set_env(const std::string& name, const std::optional<std::string>& value);
// Whether the known folders come from environment variables, so that a test can make them
// undeterminable (Linux) or not (Windows, where the system owns them).
bool known_folders_follow_environment();
// The system's text when a file is to be opened for writing where a folder stands.
std::string folder_in_the_way_text();
// Whether text is the system's text for a folder that cannot be made because a file stands in
// its path.
bool is_file_in_the_way_text(const std::string& text);
// A path of before, one character with no UTF-8 form (a stray byte on Linux, an unpaired
// surrogate on Windows), and after.
std::filesystem::path path_with_unrepresentable(const std::string& before,
                                                const std::string& after);
// Why a test that runs the Node fake server as a child is skipped where there is no Node.
const char* node_child_unavailable();
// Whether the tests run under Wine rather than on Windows itself; never on Linux.
bool under_wine();

// The write end of a test's pipe, standing in for a child's output; closes it on destruction.
class PipeWriter {
public:
    explicit PipeWriter(std::intptr_t end) : m_end(end) {}
    ~PipeWriter() { close(); }
    PipeWriter(PipeWriter&& other) noexcept : m_end(other.m_end) { other.m_end = -1; }
    PipeWriter(const PipeWriter&) = delete;
    PipeWriter& operator=(const PipeWriter&) = delete;
    PipeWriter& operator=(PipeWriter&&) = delete;

    // What one write call took, or -1.
    std::ptrdiff_t write(std::string_view bytes);
    void close();

private:
    std::intptr_t m_end;
};

struct TestPipe {
    PipeReadEnd read;
    PipeWriter write;
};
TestPipe make_pipe();

// A fresh folder under $TMPDIR, removed with everything in it at scope end.
class TempDir {
public:
    TempDir() : m_path(make_temp_dir()) {}
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

// Sets (or with nullopt unsets) a variable and restores the old value at scope end.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value) : m_name(std::move(name)) {
        if (const char* old = std::getenv(m_name.c_str()))
            m_old = old;
        set_env(m_name, value);
    }
    ~ScopedEnv() { set_env(m_name, m_old); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// Every per-user folder the shell reads, pointed into one temporary folder: the configuration
// folder at config(), the data folder at data(), the Desktop at home()/Desktop. On Linux
// through HOME and the XDG variables, on Windows by redirecting the known folders.
class IsolatedHome {
public:
    IsolatedHome();
    ~IsolatedHome();
    IsolatedHome(const IsolatedHome&) = delete;
    IsolatedHome& operator=(const IsolatedHome&) = delete;

    const std::filesystem::path& root() const { return m_dir.path(); }
    std::filesystem::path home() const { return m_dir / "home"; }
    std::filesystem::path config() const { return m_dir / "config"; }
    std::filesystem::path data() const { return m_dir / "data"; }

    struct Redirect;

private:
    TempDir m_dir;
    std::unique_ptr<Redirect> m_redirect;
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << bytes;
}

} // namespace velm::test
