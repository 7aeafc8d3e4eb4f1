/*
 * Wraps dlopen and dlsym so that a null handle is never searched as RTLD_DEFAULT.
 */
#include "app/desktop/internal/uigtk/dynlib.h"

#include <dlfcn.h>

namespace kivo::uigtk {

void* OpenLibrary(const char* name) { return dlopen(name, RTLD_LAZY | RTLD_GLOBAL); }

void* SymbolOf(void* lib, const char* name) { return lib ? dlsym(lib, name) : nullptr; }

}  // namespace kivo::uigtk
