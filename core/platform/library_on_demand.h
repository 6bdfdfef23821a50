// Libraries that only some paths need (update requests and packages, addresses) are opened at
// their first use instead of at every start of every role. Each one's header says which of its
// functions the shell defines; those open the library once and forward, so callers use the
// library's own API as usual.
#pragma once

#include <optional>
#include <string>

namespace velm {

// A library opened once and never closed: libraries such as a TLS stack keep process-wide state
// until exit.
struct OnDemandLibrary {
    std::string soname;
    void* handle = nullptr;
    // Why the library cannot be used; empty while it can.
    std::string failure;
};

// Any thread. Every symbol is resolved now, and none becomes visible to other libraries.
OnDemandLibrary open_on_demand(const char* soname);

// The function's address, or nothing with the failure recorded on the library.
void* find_on_demand(OnDemandLibrary& library, const char* name);

template <typename Function>
void bind_on_demand(OnDemandLibrary& library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(find_on_demand(library, name));
}

// Why the library cannot be used, or nothing while it can.
inline std::optional<std::string> failure_of(const OnDemandLibrary& library) {
    if (library.failure.empty())
        return std::nullopt;
    return library.failure;
}

// A library's bound functions (a struct with an OnDemandLibrary named library), or nothing while
// the library cannot be used.
template <typename Functions> const Functions* usable(const Functions& functions) {
    return functions.library.failure.empty() ? &functions : nullptr;
}

} // namespace velm
