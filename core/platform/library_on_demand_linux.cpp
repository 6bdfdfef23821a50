/*
 * Opens a library with dlopen and looks up its functions with dlsym, keeping the reason on the
 * library when either fails.
 */
#include "core/platform/library_on_demand.h"

#include <dlfcn.h>

namespace velm {

OnDemandLibrary open_on_demand(const char* soname) {
    OnDemandLibrary library;
    library.soname = soname;
    library.handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!library.handle) {
        const char* text = dlerror();
        library.failure = text ? text : std::string(soname) + " could not be opened";
    }
    return library;
}

void* find_on_demand(OnDemandLibrary& library, const char* name) {
    if (!library.handle)
        return nullptr;
    void* address = dlsym(library.handle, name);
    // Only the first missing function is recorded, so a later lookup never overwrites the reason
    // already kept.
    if (!address && library.failure.empty())
        library.failure = library.soname + " lacks " + name + ", which the shell calls";
    return address;
}

} // namespace velm
