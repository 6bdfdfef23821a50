// The update answer, read with the JSON library.
#include "core/update/answer.h"

#include "core/update/version.h"

#include <nlohmann/json.hpp>

namespace velm {

namespace {

// Yields the member only when it is present and holds a string; a number, null or object under
// that name counts as absent, so callers treat a wrong type the same as a missing member.
std::optional<std::string> text_member(const nlohmann::json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

} // namespace

Result<UpdateOffer> read_update_answer(std::string_view body, std::string_view platform) {
    // Without exceptions, a malformed body parses to a discarded value, which is not an object, so
    // the next check rejects it instead of throwing.
    nlohmann::json answer = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!answer.is_object())
        return Error{"the update answer is not a JSON object"};
    UpdateOffer offer;
    auto version = text_member(answer, "version");
    // The version must parse as a semantic version, but the original text is what gets stored.
    if (!version || !parse_semver(*version))
        return Error{"the update answer has no readable version"};
    offer.version = *version;
    offer.notes = text_member(answer, "notes");
    offer.pub_date = text_member(answer, "pub_date");

    // When "platforms" is present, url and signature come only from that platform's entry and any
    // top-level ones are ignored; without it, the top level is read.
    const nlohmann::json* source = &answer;
    if (auto platforms = answer.find("platforms"); platforms != answer.end()) {
        if (!platforms->is_object())
            return Error{"the update answer's platforms are not an object"};
        auto entry = platforms->find(std::string(platform));
        if (entry == platforms->end() || !entry->is_object())
            return Error{"the update answer has no entry for " + std::string(platform)};
        source = &*entry;
    }
    auto url = text_member(*source, "url");
    auto signature = text_member(*source, "signature");
    if (!url || !url->starts_with("https://"))
        return Error{"the update answer has no HTTPS package address"};
    if (!signature || signature->empty())
        return Error{"the update answer has no signature"};
    offer.url = *url;
    offer.signature = *signature;
    return offer;
}

} // namespace velm
