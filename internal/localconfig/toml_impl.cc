// The one translation unit that compiles toml++'s implementation (the
// package builds it without exceptions; see CMakeLists.txt).
//
// toml++ 3.3 asserts that a table header's key starts with a key character
// before it looks, although its parser then reports exactly that case as a
// parse error ("expected bare key starting character ..."). A hand-edited
// config.toml such as "[ = 1" must get that message: with the assertion on it
// would stop the program, and under NDEBUG the same check becomes a compiler
// assumption that the input breaks. The parser's own checks stay; only the
// assertions of this translation unit are turned off.
#define TOML_IMPLEMENTATION
#define TOML_ASSERT(expr) static_assert(true)
#include <toml++/impl/preprocessor.h>
#undef TOML_ASSERT_ASSUME
#define TOML_ASSERT_ASSUME(expr) static_assert(true)

#include <toml++/toml.h>
