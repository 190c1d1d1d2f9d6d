#pragma once
// The portable build's way to the shared libraries that a machine may lack: each is loaded by
// its stable soname the first time the layer asks for it, and kept for the rest of the process.
// The functions the layer calls from it are found all at once, so that a library is either
// usable as a whole or treated as missing: a library too old to have one of them is as good as
// none, rather than a program that ends at its first call of the one it lacks.
//
// The forwarders (pipewire_forwarders.cpp, dbus_forwarders.cpp) define each of those functions
// with its header's own signature, so that the rest of the layer calls them by their names as
// in a build linked against the library. A call that the layer newly makes must be added there:
// the portable build's link fails on it until it is, and CI checks that the program leaves no
// such name to the dynamic loader.
#include <cstdlib>

#include <dlfcn.h>

namespace sonwick::platform::libraries {

// Loads soname and fills calls with its functions; false, with calls unusable and the library
// unloaded again, when the library or any of the functions is missing. findAll is called with
// the library's handle and a function that finds one name (find(handle, "name", calls.name)).
template <class Calls, class FindAll>
bool load(const char* soname, Calls& calls, FindAll findAll)
{
    void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        return false;
    if (findAll(library))
        return true;
    ::dlclose(library);
    calls = Calls{};
    return false;
}

template <class Function>
bool find(void* library, const char* name, Function& function)
{
    function = reinterpret_cast<Function>(::dlsym(library, name));
    return function != nullptr;
}

// The layer asks whether a library is present before it calls into it: a call that comes
// through regardless is a fault of the program, not of the machine.
template <class Calls>
const Calls& required(const Calls* calls)
{
    if (calls == nullptr)
        std::abort();
    return *calls;
}

} // namespace sonwick::platform::libraries
