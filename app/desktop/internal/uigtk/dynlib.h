// Libraries the desktop uses only where the session offers them
// (gtk-layer-shell, the tray indicator), opened at run time by name so the
// program starts and degrades without them.
//
// Thread-safety: Open and Sym may be called from any thread; handles are
// never closed (they live for the process).
#pragma once

namespace kivo::uigtk {

// dlopen with RTLD_LAZY | RTLD_GLOBAL; nullptr when it cannot be opened.
void* OpenLibrary(const char* name);

// The function `name` of `lib` as F, or nullptr when it is missing.
void* SymbolOf(void* lib, const char* name);
template <class F>
F Symbol(void* lib, const char* name) {
  return reinterpret_cast<F>(SymbolOf(lib, name));
}

}  // namespace kivo::uigtk
