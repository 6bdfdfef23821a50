// Package reading and unpacking on libarchive.
#include "core/update/package.h"

#include "core/platform/archive_on_demand.h"
#include "core/platform/file.h"
#include "core/update/version.h"

#include <archive.h>
#include <archive_entry.h>
#include <nlohmann/json.hpp>

#include <memory>

namespace velm {

namespace {

// Upper bound of 64 KiB on a manifest, whether read from an installed tree or from a package,
// checked before any of its bytes are read into memory.
constexpr std::size_t k_max_manifest = 64 * 1024;

// The deleters let unique_ptr free a reader or writer on every return path, including each early
// error return below.
struct ReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};
using ReadArchive = std::unique_ptr<archive, ReadDeleter>;
using WriteArchive = std::unique_ptr<archive, WriteDeleter>;

// Opens the package for streaming reads in 64 KiB blocks. Only tar is accepted, plain or
// compressed with gzip, xz or zstd, so any other format fails at the first header read rather than
// here.
Result<ReadArchive> open_package(const std::filesystem::path& package) {
    // When libarchive_unavailable reports a reason, no archive call is made and that reason
    // becomes part of the error.
    if (auto missing = libarchive_unavailable())
        return Error{"the archive library is not available: " + *missing};
    ReadArchive reader(archive_read_new());
    if (!reader)
        return Error{"the archive library could not be prepared"};
    archive_read_support_format_tar(reader.get());
    // Built-in decompressors only: none of these starts an outside program.
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_filter_xz(reader.get());
    archive_read_support_filter_zstd(reader.get());
    if (archive_read_open_filename(reader.get(), package.c_str(), 1 << 16) != ARCHIVE_OK)
        return Error{std::string("the package cannot be read: ") +
                     archive_error_string(reader.get())};
    return reader;
}

// The entry's name relative to the folder's root ("./a/b" is "a/b"); empty for the root itself,
// nothing for a name that could leave the folder.
std::optional<std::string> relative_name(const char* raw) {
    if (!raw)
        return std::nullopt;
    // Example: "./a//b/" splits into ".", "a", "", "b" and "", which gives "a/b"; "." or "./"
    // gives "" (the root); "a/../b" gives nothing, because any ".." part is refused even when the
    // path would stay inside.
    std::string_view name(raw);
    // An absolute name is refused outright rather than made relative.
    if (name.starts_with("/"))
        return std::nullopt;
    std::string out;
    while (!name.empty()) {
        auto at = name.find('/');
        std::string_view part = name.substr(0, at);
        // When no slash is left, the rest is the last part and the loop ends after it.
        name = at == std::string_view::npos ? std::string_view{} : name.substr(at + 1);
        if (part.empty() || part == ".")
            continue;
        if (part == "..")
            return std::nullopt;
        if (!out.empty())
            out += '/';
        out += part;
    }
    return out;
}

} // namespace

Result<std::string> manifest_version(std::string_view manifest_text) {
    // Parsed without exceptions: text that is not JSON yields a discarded value, which fails the
    // object test just below. Example: {"version":"1.2.3"} gives "1.2.3", while {"version":1} is
    // an error.
    nlohmann::json manifest = nlohmann::json::parse(manifest_text, nullptr, false);
    if (!manifest.is_object())
        return Error{"the manifest is not a JSON object"};
    auto version = manifest.find("version");
    if (version == manifest.end() || !version->is_string() ||
        !parse_semver(version->get<std::string>()))
        return Error{"the manifest has no readable version"};
    return version->get<std::string>();
}

Result<std::string> read_manifest_file_version(const std::filesystem::path& manifest) {
    auto file = File::open_read(manifest);
    if (!file)
        return Error{file.error()};
    // The file's size is checked against the limit before it is read, so an oversized manifest is
    // never loaded.
    auto size = file.value().size();
    if (!size)
        return Error{size.error()};
    if (size.value() > k_max_manifest)
        return Error{"the manifest is too large"};
    auto text = file.value().read_to_end();
    if (!text)
        return Error{text.error()};
    return manifest_version(text.value());
}

Result<std::string> read_package_version(const std::filesystem::path& package) {
    auto reader = open_package(package);
    if (!reader)
        return Error{reader.error()};
    archive* a = reader.value().get();
    archive_entry* entry = nullptr;
    int status;
    while ((status = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
        auto name = relative_name(archive_entry_pathname(entry));
        // The manifest counts only at the root after normalising, so "./velm-manifest.json"
        // matches and "sub/velm-manifest.json" does not. The first matching regular file decides,
        // and the rest of the archive is not read.
        if (!name || *name != k_manifest_name || archive_entry_filetype(entry) != AE_IFREG)
            continue;
        // The size comes from the entry header, so an oversized manifest is refused before any
        // buffer is allocated.
        if (archive_entry_size(entry) > static_cast<la_int64_t>(k_max_manifest))
            return Error{"the package's manifest is too large"};
        std::string text(static_cast<std::size_t>(archive_entry_size(entry)), '\0');
        // The whole manifest must come back from one read of exactly its header size; a short read
        // or a negative error code fails.
        if (archive_read_data(a, text.data(), text.size()) != static_cast<la_ssize_t>(text.size()))
            return Error{"the package's manifest cannot be read"};
        return manifest_version(text);
    }
    // A well-formed archive ends the loop on ARCHIVE_EOF; any other status from a header is
    // reported as unreadable.
    if (status != ARCHIVE_EOF)
        return Error{std::string("the package cannot be read: ") + archive_error_string(a)};
    return Error{"the package has no manifest"};
}

Result<std::vector<std::string>> read_package_executables(const std::filesystem::path& package) {
    auto reader = open_package(package);
    if (!reader)
        return Error{reader.error()};
    archive* a = reader.value().get();
    archive_entry* entry = nullptr;
    std::vector<std::string> names;
    int status;
    while ((status = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
        auto name = relative_name(archive_entry_pathname(entry));
        // Only names at the root count: "./run" qualifies as "run", while "bin/run" and the root
        // itself do not. The owner's execute bit (0100) alone decides, so mode 0744 counts and
        // 0655 does not.
        if (name && !name->empty() && name->find('/') == std::string::npos &&
            archive_entry_filetype(entry) == AE_IFREG && (archive_entry_perm(entry) & 0100))
            names.push_back(*name);
    }
    if (status != ARCHIVE_EOF)
        return Error{std::string("the package cannot be read: ") + archive_error_string(a)};
    return names;
}

Result<void> unpack_package(const std::filesystem::path& package,
                            const std::filesystem::path& destination) {
    auto reader = open_package(package);
    if (!reader)
        return Error{reader.error()};
    archive* a = reader.value().get();
    WriteArchive writer(archive_write_disk_new());
    if (!writer)
        return Error{"the archive library could not be prepared"};
    // Keeps recorded modes and times, refuses names with ".." and writing through symbolic links,
    // and never replaces anything already at a target path, which is why the destination must
    // start empty.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_NO_OVERWRITE);
    archive_entry* entry = nullptr;
    int status;
    while ((status = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
        auto name = relative_name(archive_entry_pathname(entry));
        // The reading functions skip such names, but unpacking stops at the first one; entries
        // written before it stay on disk.
        if (!name)
            return Error{"the package holds a name outside its folder"};
        auto type = archive_entry_filetype(entry);
        // Symbolic links, devices, fifos and the like fail the whole unpack here, before anything
        // of that entry is written.
        if (type != AE_IFREG && type != AE_IFDIR)
            return Error{"the package holds something other than files and folders"};
        if (name->empty())
            continue; // the root, which exists already
        // Rewriting the path to the destination plus the normalised name keeps every entry under
        // the destination, whatever form its name had in the archive.
        std::string target = (destination / *name).string();
        archive_entry_set_pathname(entry, target.c_str());
        // Clearing the link target makes an entry recorded as a hard link be written as a file of
        // its own rather than linked to another path.
        archive_entry_set_hardlink(entry, nullptr);
        // Owned by whoever installs; never set-id. A folder its owner cannot enter or change
        // could never be removed again by the next update.
        mode_t perm = archive_entry_perm(entry) & 0755;
        archive_entry_set_perm(entry, type == AE_IFDIR ? perm | 0700 : perm);
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
            return Error{std::string("the package cannot be unpacked: ") +
                         archive_error_string(writer.get())};
        // Folders carry no data, so only regular files copy blocks. Each block is written at the
        // offset the reader gives, which keeps sparse holes in place.
        if (type == AE_IFREG) {
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            int r;
            while ((r = archive_read_data_block(a, &block, &size, &offset)) == ARCHIVE_OK) {
                if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
                    return Error{std::string("the package cannot be unpacked: ") +
                                 archive_error_string(writer.get())};
            }
            if (r != ARCHIVE_EOF)
                return Error{std::string("the package cannot be read: ") + archive_error_string(a)};
        }
        // Each entry is finished before the next header is read; a failure here ends the unpack
        // with the writer's message.
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
            return Error{std::string("the package cannot be unpacked: ") +
                         archive_error_string(writer.get())};
    }
    if (status != ARCHIVE_EOF)
        return Error{std::string("the package cannot be read: ") + archive_error_string(a)};
    // The disk writer can still report a failure at close, such as applying folders' modes and
    // times, and that fails the unpack.
    if (archive_write_close(writer.get()) != ARCHIVE_OK)
        return Error{std::string("the package cannot be unpacked: ") +
                     archive_error_string(writer.get())};
    return {};
}

} // namespace velm
