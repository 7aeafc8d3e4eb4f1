// Turning off one GCC warning around one statement, for the warnings that
// GCC 12 gives wrongly in optimised builds once the standard library is
// inlined (a memcpy of `"x" + std::string(y)` it thinks may overlap, a
// std::vector range insert it thinks writes past the end, an empty
// std::optional it thinks is read). Each use says which of these it is.
//
//   KIVO_GCC_IGNORE("-Wrestrict")
//   std::string name = "." + std::string(marker);
//   KIVO_GCC_RESTORE
//
// The pair is a push and pop of GCC's diagnostic state, so nothing outside
// it is silenced; other compilers see nothing (clang would warn about the
// GCC-only warning names).
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#define KIVO_GCC_PRAGMA_(x) _Pragma(#x)
#define KIVO_GCC_IGNORE(warning) _Pragma("GCC diagnostic push") KIVO_GCC_PRAGMA_(GCC diagnostic ignored warning)
#define KIVO_GCC_RESTORE _Pragma("GCC diagnostic pop")
#else
#define KIVO_GCC_IGNORE(warning)
#define KIVO_GCC_RESTORE
#endif
