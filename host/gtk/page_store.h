// The shell's own pages, looked up by file name and decompressed when served.
#pragma once

#include "core/base/result.h"
#include "host/gtk/embedded_pages.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velm::gtk {

struct ShellPage {
    std::string content;
    std::string_view mime_type;
};

class PageStore {
public:
    // Fails when the bootstrap page is missing or a page does not decompress to its size.
    static Result<PageStore> create(std::span<const EmbeddedPage> pages);

    // Any thread. Nothing for a name that is not one of the stored files.
    std::optional<ShellPage> find(std::string_view name) const;

private:
    explicit PageStore(std::span<const EmbeddedPage> pages) : m_pages(pages) {}
    std::span<const EmbeddedPage> m_pages;
};

// The media type a page is served with, from its extension.
std::string_view page_mime_type(std::string_view name);

} // namespace velm::gtk
