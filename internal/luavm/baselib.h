// The base library.
#pragma once

#include "internal/luavm/state.h"

namespace kivo::luavm {

// Installs the base functions and _G, _VERSION and _BRINDLE_VERSION into
// the globals table; pushes the globals table and returns 1.
int OpenBase(LState* L);

}  // namespace kivo::luavm
