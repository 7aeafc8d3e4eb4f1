// Joining two errors into one, for clean-up paths that must report every
// failure (closing several files, removing a file set) rather than the
// first only.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>

#include "internal/base/error.h"

namespace kivo::audit {

// The text holds both; the first stays recognisable (Is() sees it through
// the cause chain).
inline Error JoinErrors(const Error& a, const Error& b) {
  return Error::New(a.Text() + "\n" + b.Text()).WithCause(a);
}

// Joins optional errors; empty when both are empty.
inline std::optional<Error> JoinOpt(std::optional<Error> a, std::optional<Error> b) {
  if (a && b) return JoinErrors(*a, *b);
  if (a) return a;
  return b;
}

}  // namespace kivo::audit
