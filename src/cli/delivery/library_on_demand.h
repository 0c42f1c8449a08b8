// A library the program opens with dlopen on its first use (as libcurl_on_demand does for
// libcurl), so that a run that never needs it does not map it: a struct of the functions called,
// filled once and kept (no dlclose: some, GLib's threads among them, do not survive it).
#ifndef QELMAIL_LIBRARY_ON_DEMAND_H
#define QELMAIL_LIBRARY_ON_DEMAND_H

#include <dlfcn.h>

#include <mutex>

namespace qelmail {

// One function of `library` into `slot`; false when it has none of that name.
template <typename F>
bool find_symbol(void* library, const char* name, F& slot)
{
    slot = reinterpret_cast<F>(dlsym(library, name));
    return slot != nullptr;
}

// `Library` has a `bool loaded` and the slots `find_all` fills; it is opened once per process,
// and `loaded` says whether it and every function was found.
template <typename Library>
const Library& library_on_demand(const char* soname, bool (*find_all)(void*, Library&))
{
    static Library lib;
    static std::once_flag once;
    std::call_once(once, [&] {
        void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
        lib.loaded = handle && find_all(handle, lib);
    });
    return lib;
}

} // namespace qelmail

#endif
