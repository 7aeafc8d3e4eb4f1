// The one translation unit that compiles toml++'s implementation (the
// package builds it without exceptions; see CMakeLists.txt).
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
