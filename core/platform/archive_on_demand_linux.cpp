// The libarchive functions the shell calls, defined here so that nothing links libarchive. While
// the library cannot be used each one fails as libarchive reports failure (no object, a fatal
// status), so nothing is read or written.
#include "core/platform/archive_on_demand.h"

#include "core/platform/library_on_demand.h"

#include <archive.h>
#include <archive_entry.h>

namespace velm {

namespace {

// One function pointer per libarchive call the shell makes, each typed with decltype of the
// header's own declaration so it has exactly the signature of the function it stands for; library
// holds the opened handle.
struct Libarchive {
    OnDemandLibrary library;
    decltype(&archive_read_new) read_new = nullptr;
    decltype(&archive_read_free) read_free = nullptr;
    decltype(&archive_read_support_format_tar) read_support_format_tar = nullptr;
    decltype(&archive_read_support_filter_gzip) read_support_filter_gzip = nullptr;
    decltype(&archive_read_support_filter_xz) read_support_filter_xz = nullptr;
    decltype(&archive_read_support_filter_zstd) read_support_filter_zstd = nullptr;
    decltype(&archive_read_open_filename) read_open_filename = nullptr;
    decltype(&archive_read_next_header) read_next_header = nullptr;
    decltype(&archive_read_data) read_data = nullptr;
    decltype(&archive_read_data_block) read_data_block = nullptr;
    decltype(&archive_write_disk_new) write_disk_new = nullptr;
    decltype(&archive_write_disk_set_options) write_disk_set_options = nullptr;
    decltype(&archive_write_header) write_header = nullptr;
    decltype(&archive_write_data_block) write_data_block = nullptr;
    decltype(&archive_write_finish_entry) write_finish_entry = nullptr;
    decltype(&archive_write_close) write_close = nullptr;
    decltype(&archive_write_free) write_free = nullptr;
    decltype(&archive_error_string) error_string = nullptr;
    decltype(&archive_entry_pathname) entry_pathname = nullptr;
    decltype(&archive_entry_filetype) entry_filetype = nullptr;
    decltype(&archive_entry_size) entry_size = nullptr;
    decltype(&archive_entry_perm) entry_perm = nullptr;
    decltype(&archive_entry_set_pathname) entry_set_pathname = nullptr;
    decltype(&archive_entry_set_hardlink) entry_set_hardlink = nullptr;
    decltype(&archive_entry_set_perm) entry_set_perm = nullptr;
};

// Looks up each function under its libarchive name; as libarchive_unavailable describes, a failed
// open or a missing function leaves the library unusable.
Libarchive open_libarchive() {
    Libarchive lib;
    // The versioned file name, as runtime packages install it, so no development link name is
    // needed.
    lib.library = open_on_demand("libarchive.so.13");
    OnDemandLibrary& l = lib.library;
    bind_on_demand(l, "archive_read_new", lib.read_new);
    bind_on_demand(l, "archive_read_free", lib.read_free);
    bind_on_demand(l, "archive_read_support_format_tar", lib.read_support_format_tar);
    bind_on_demand(l, "archive_read_support_filter_gzip", lib.read_support_filter_gzip);
    bind_on_demand(l, "archive_read_support_filter_xz", lib.read_support_filter_xz);
    bind_on_demand(l, "archive_read_support_filter_zstd", lib.read_support_filter_zstd);
    bind_on_demand(l, "archive_read_open_filename", lib.read_open_filename);
    bind_on_demand(l, "archive_read_next_header", lib.read_next_header);
    bind_on_demand(l, "archive_read_data", lib.read_data);
    bind_on_demand(l, "archive_read_data_block", lib.read_data_block);
    bind_on_demand(l, "archive_write_disk_new", lib.write_disk_new);
    bind_on_demand(l, "archive_write_disk_set_options", lib.write_disk_set_options);
    bind_on_demand(l, "archive_write_header", lib.write_header);
    bind_on_demand(l, "archive_write_data_block", lib.write_data_block);
    bind_on_demand(l, "archive_write_finish_entry", lib.write_finish_entry);
    bind_on_demand(l, "archive_write_close", lib.write_close);
    bind_on_demand(l, "archive_write_free", lib.write_free);
    bind_on_demand(l, "archive_error_string", lib.error_string);
    bind_on_demand(l, "archive_entry_pathname", lib.entry_pathname);
    bind_on_demand(l, "archive_entry_filetype", lib.entry_filetype);
    bind_on_demand(l, "archive_entry_size", lib.entry_size);
    bind_on_demand(l, "archive_entry_perm", lib.entry_perm);
    bind_on_demand(l, "archive_entry_set_pathname", lib.entry_set_pathname);
    bind_on_demand(l, "archive_entry_set_hardlink", lib.entry_set_hardlink);
    bind_on_demand(l, "archive_entry_set_perm", lib.entry_set_perm);
    return lib;
}

// A function-local static: the first call from any thread opens and binds the library, concurrent
// first calls wait for it, and every later call reuses the result, so a failed open is not tried
// again.
const Libarchive& opened() {
    static const Libarchive lib = open_libarchive();
    return lib;
}

// Null while the library cannot be used; every wrapper below checks this before calling through.
const Libarchive* libarchive() {
    return usable(opened());
}

} // namespace

// Calling this is enough to open the library, so it can be asked before any archive function runs.
std::optional<std::string> libarchive_unavailable() {
    return failure_of(opened().library);
}

} // namespace velm

using velm::libarchive;

extern "C" {

// These extern "C" definitions carry libarchive's own names and signatures, so the shell's calls
// resolve to them and each forwards through the table. Without the library no reader object is
// made.
archive* archive_read_new() {
    auto* lib = libarchive();
    return lib ? lib->read_new() : nullptr;
}

// ARCHIVE_FATAL is libarchive's own status for an unrecoverable failure, so callers handle it as
// any fatal result.
int archive_read_free(archive* a) {
    auto* lib = libarchive();
    return lib ? lib->read_free(a) : ARCHIVE_FATAL;
}

// The support calls fail as well, so a caller checking them stops before opening the file.
int archive_read_support_format_tar(archive* a) {
    auto* lib = libarchive();
    return lib ? lib->read_support_format_tar(a) : ARCHIVE_FATAL;
}

int archive_read_support_filter_gzip(archive* a) {
    auto* lib = libarchive();
    return lib ? lib->read_support_filter_gzip(a) : ARCHIVE_FATAL;
}

int archive_read_support_filter_xz(archive* a) {
    auto* lib = libarchive();
    return lib ? lib->read_support_filter_xz(a) : ARCHIVE_FATAL;
}

int archive_read_support_filter_zstd(archive* a) {
    auto* lib = libarchive();
    return lib ? lib->read_support_filter_zstd(a) : ARCHIVE_FATAL;
}

int archive_read_open_filename(archive* a, const char* filename, size_t block_size) {
    auto* lib = libarchive();
    return lib ? lib->read_open_filename(a, filename, block_size) : ARCHIVE_FATAL;
}

int archive_read_next_header(archive* a, archive_entry** entry) {
    auto* lib = libarchive();
    return lib ? lib->read_next_header(a, entry) : ARCHIVE_FATAL;
}

// ARCHIVE_FATAL is negative, so a read loop that stops on a negative count ends here too.
la_ssize_t archive_read_data(archive* a, void* buffer, size_t size) {
    auto* lib = libarchive();
    return lib ? lib->read_data(a, buffer, size) : ARCHIVE_FATAL;
}

int archive_read_data_block(archive* a, const void** buffer, size_t* size, la_int64_t* offset) {
    auto* lib = libarchive();
    return lib ? lib->read_data_block(a, buffer, size, offset) : ARCHIVE_FATAL;
}

// No disk writer either, so extraction cannot begin.
archive* archive_write_disk_new() {
    auto* lib = libarchive();
    return lib ? lib->write_disk_new() : nullptr;
}

int archive_write_disk_set_options(archive* a, int flags) {
    auto* lib = libarchive();
    return lib ? lib->write_disk_set_options(a, flags) : ARCHIVE_FATAL;
}

int archive_write_header(archive* a, archive_entry* entry) {
    auto* lib = libarchive();
    return lib ? lib->write_header(a, entry) : ARCHIVE_FATAL;
}

la_ssize_t archive_write_data_block(archive* a, const void* buffer, size_t size,
                                    la_int64_t offset) {
    auto* lib = libarchive();
    return lib ? lib->write_data_block(a, buffer, size, offset) : ARCHIVE_FATAL;
}

int archive_write_finish_entry(archive* a) {
    auto* lib = libarchive();
    return lib ? lib->write_finish_entry(a) : ARCHIVE_FATAL;
}

int archive_write_close(archive* a) {
    auto* lib = libarchive();
    return lib ? lib->write_close(a) : ARCHIVE_FATAL;
}

int archive_write_free(archive* a) {
    auto* lib = libarchive();
    return lib ? lib->write_free(a) : ARCHIVE_FATAL;
}

const char* archive_error_string(archive* a) {
    auto* lib = libarchive();
    const char* text = lib ? lib->error_string(a) : nullptr;
    // libarchive answers nothing when it has no message; callers append it to theirs.
    return text ? text : "no detail";
}

// Without the library an entry reads as having no path, no file type bits (0 matches none of the
// AE_IF type constants), size 0 and permissions 0.
const char* archive_entry_pathname(archive_entry* entry) {
    auto* lib = libarchive();
    return lib ? lib->entry_pathname(entry) : nullptr;
}

__LA_MODE_T archive_entry_filetype(archive_entry* entry) {
    auto* lib = libarchive();
    return lib ? lib->entry_filetype(entry) : 0;
}

la_int64_t archive_entry_size(archive_entry* entry) {
    auto* lib = libarchive();
    return lib ? lib->entry_size(entry) : 0;
}

__LA_MODE_T archive_entry_perm(archive_entry* entry) {
    auto* lib = libarchive();
    return lib ? lib->entry_perm(entry) : 0;
}

// The setters have nothing to return, so without the library they do nothing.
void archive_entry_set_pathname(archive_entry* entry, const char* name) {
    if (auto* lib = libarchive())
        lib->entry_set_pathname(entry, name);
}

void archive_entry_set_hardlink(archive_entry* entry, const char* name) {
    if (auto* lib = libarchive())
        lib->entry_set_hardlink(entry, name);
}

void archive_entry_set_perm(archive_entry* entry, __LA_MODE_T mode) {
    if (auto* lib = libarchive())
        lib->entry_set_perm(entry, mode);
}

} // extern "C"
