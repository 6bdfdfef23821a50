// Test support on Linux: mkdtemp, setenv, and HOME with the XDG variables.
#include "tests/core/test_support.h"

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace velm::test {

// mkdtemp writes the unique characters into the trailing XXXXXX in place, so the pattern must be a
// writable copy; it also creates the folder, and any failure throws.
std::filesystem::path make_temp_dir() {
    auto base = std::filesystem::temp_directory_path() / "velm-test-XXXXXX";
    std::string pattern = base.string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// An overwrite flag of 1 replaces a value already set.
void set_env(const std::string& name, const std::optional<std::string>& value) {
    if (value)
        setenv(name.c_str(), value->c_str(), 1);
    else
        unsetenv(name.c_str());
}

bool known_folders_follow_environment() {
    return true;
}

std::ptrdiff_t PipeWriter::write(std::string_view bytes) {
    return ::write(static_cast<int>(m_end), bytes.data(), bytes.size());
}

// Setting -1 makes a second close, or the destructor after an explicit close, do nothing; a
// moved-from writer also holds -1.
void PipeWriter::close() {
    if (m_end >= 0)
        ::close(static_cast<int>(m_end));
    m_end = -1;
}

// O_CLOEXEC keeps children the tests start from inheriting either end, which would hold the pipe
// open and delay end of file.
TestPipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    return {PipeReadEnd(fds[0]), PipeWriter(fds[1])};
}

std::string folder_in_the_way_text() {
    return "Is a directory (os error 21)";
}

bool is_file_in_the_way_text(const std::string& text) {
    return text.ends_with(" (os error 17)") || text.ends_with(" (os error 20)");
}

std::filesystem::path path_with_unrepresentable(const std::string& before,
                                                const std::string& after) {
    return before + "\xFF" + after;
}

const char* node_child_unavailable() {
    return nullptr;
}

bool under_wine() {
    return false;
}

// Members are restored in reverse order of declaration when Redirect is destroyed, each to the
// value it found.
struct IsolatedHome::Redirect {
    ScopedEnv home;
    ScopedEnv config;
    ScopedEnv data;
    ScopedEnv desktop;
    ScopedEnv download;
};

// m_dir is declared before m_redirect, so it already exists here; the Desktop and Download
// variables are removed so outer values cannot send those folders elsewhere.
IsolatedHome::IsolatedHome()
    : m_redirect(new Redirect{{"HOME", (m_dir / "home").string()},
                              {"XDG_CONFIG_HOME", (m_dir / "config").string()},
                              {"XDG_DATA_HOME", (m_dir / "data").string()},
                              {"XDG_DESKTOP_DIR", std::nullopt},
                              {"XDG_DOWNLOAD_DIR", std::nullopt}}) {
    // Only home is made; config and data are left for the code under test to create.
    std::filesystem::create_directories(m_dir / "home");
}

IsolatedHome::~IsolatedHome() = default;

} // namespace velm::test
