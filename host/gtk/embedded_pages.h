// The shell's pages as the build stored them: Brotli-compressed, one record per file.
#pragma once

#include <cstddef>
#include <span>

namespace velm::gtk {

struct EmbeddedPage {
    const char* name; // file name inside the page directory, e.g. "index.html"
    const unsigned char* data;
    std::size_t size;
    std::size_t original_size;
};

// Generated at build time from the page directory.
std::span<const EmbeddedPage> embedded_pages();

} // namespace velm::gtk
