// Shared fixtures of the core tests: a private temporary folder and scoped environment values.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velm::test {

// A fresh folder under $TMPDIR, removed with everything in it at scope end.
class TempDir {
public:
    TempDir() {
        auto base = std::filesystem::temp_directory_path() / "velm-test-XXXXXX";
        std::string pattern = base.string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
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
        if (value)
            setenv(m_name.c_str(), value->c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }
    ~ScopedEnv() {
        if (m_old)
            setenv(m_name.c_str(), m_old->c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// HOME and every XDG folder the shell reads, pointed into one temporary folder.
class IsolatedHome {
public:
    IsolatedHome()
        : m_home("HOME", (m_dir / "home").string()),
          m_config("XDG_CONFIG_HOME", (m_dir / "config").string()),
          m_data("XDG_DATA_HOME", (m_dir / "data").string()),
          m_desktop("XDG_DESKTOP_DIR", std::nullopt), m_download("XDG_DOWNLOAD_DIR", std::nullopt) {
        std::filesystem::create_directories(m_dir / "home");
    }

    const std::filesystem::path& root() const { return m_dir.path(); }
    std::filesystem::path home() const { return m_dir / "home"; }
    std::filesystem::path config() const { return m_dir / "config"; }
    std::filesystem::path data() const { return m_dir / "data"; }

private:
    TempDir m_dir;
    ScopedEnv m_home;
    ScopedEnv m_config;
    ScopedEnv m_data;
    ScopedEnv m_desktop;
    ScopedEnv m_download;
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
