// The pipe reader's line splitter and the lenient decoder: the input, fed in pieces of any size,
// comes out whole and in order, every piece ends a line or fills the bound, and every decoded
// line is valid UTF-8 (valid input unchanged).
#include "core/server/output_log.h"
#include "core/text/utf8.h"
#include "fuzz/fuzz_support.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using velm::fuzz::require;
    if (size == 0)
        return 0;
    // The first byte chooses how the stream is cut into reads.
    std::size_t step = 1 + data[0] % 64;
    std::string_view stream = velm::fuzz::as_text(data + 1, size - 1);

    velm::LineSplitter splitter;
    std::string joined;
    std::size_t pieces = 0;
    auto on_piece = [&](std::string_view piece) {
        ++pieces;
        require(!piece.empty(), "no empty piece");
        require(piece.size() <= velm::k_max_line_bytes, "a piece within the bound");
        joined.append(piece);
        std::string_view line = velm::strip_line_end(piece);
        std::string decoded = velm::utf8_lenient(line);
        require(velm::utf8_valid(decoded), "decoded text is valid UTF-8");
        if (velm::utf8_valid(line))
            require(decoded == line, "valid text is kept as it is");
    };
    for (std::size_t at = 0; at < stream.size(); at += step)
        splitter.feed(stream.substr(at, step), on_piece);
    splitter.finish(on_piece);
    require(joined == stream, "every byte comes out once, in order");
    require(velm::utf8_truncate(stream, step).size() <= step, "truncation within the bound");
    return 0;
}
