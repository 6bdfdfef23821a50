// The shell's own pages, looked up by file name and decompressed when served.
#include "host/gtk/page_store.h"

#include <brotli/decode.h>

namespace velm::gtk {

namespace {

// Decodes into a buffer of exactly the recorded size; anything that decodes shorter, longer or not
// at all counts as damaged and gives nothing.
std::optional<std::string> decompress(const EmbeddedPage& page) {
    std::string out(page.original_size, '\0');
    std::size_t size = out.size();
    auto* target = reinterpret_cast<std::uint8_t*>(out.data());
    // The decoder lowers size to the bytes it actually wrote, so the size check catches output
    // that stops short of original_size.
    if (BrotliDecoderDecompress(page.size, page.data, &size, target) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        size != page.original_size)
        return std::nullopt;
    return out;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

} // namespace

// The suffix match is case-sensitive: "logo.PNG" falls through to application/octet-stream.
std::string_view page_mime_type(std::string_view name) {
    if (ends_with(name, ".html"))
        return "text/html";
    if (ends_with(name, ".js"))
        return "text/javascript";
    if (ends_with(name, ".css"))
        return "text/css";
    if (ends_with(name, ".png"))
        return "image/png";
    if (ends_with(name, ".svg"))
        return "image/svg+xml";
    if (ends_with(name, ".json"))
        return "application/json";
    return "application/octet-stream";
}

Result<PageStore> PageStore::create(std::span<const EmbeddedPage> pages) {
    bool has_index = false;
    for (const EmbeddedPage& page : pages) {
        // Every page is decoded once here only to check it; the text is dropped and decoded again
        // on each find.
        if (!decompress(page))
            return Error{std::string("the stored page ") + page.name + " is damaged"};
        has_index = has_index || std::string_view(page.name) == "index.html";
    }
    if (!has_index)
        return Error{"the bootstrap page index.html is not stored in the executable"};
    return PageStore(pages);
}

// Linear scan with exact name comparison; with duplicate names the first stored page wins.
std::optional<ShellPage> PageStore::find(std::string_view name) const {
    for (const EmbeddedPage& page : m_pages) {
        if (name != page.name)
            continue;
        auto content = decompress(page);
        if (!content)
            return std::nullopt;
        return ShellPage{std::move(*content), page_mime_type(name)};
    }
    return std::nullopt;
}

} // namespace velm::gtk
