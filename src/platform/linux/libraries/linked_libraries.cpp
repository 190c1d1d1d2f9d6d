#include "platform/linux/libraries/shared_libraries.h"

// This build is linked against both: the dynamic loader has found them before main.
namespace sonwick::platform {

bool pipewireLibraryPresent() { return true; }
bool dbusLibraryPresent() { return true; }

} // namespace sonwick::platform
