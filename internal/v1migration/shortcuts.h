// The earlier version's keyboard shortcuts, Quick Panel switch and
// double-tap modifier carried into the new profile's config.toml.
//
// Earlier action names are the key-binding catalogue's action ids; every
// chord is normalised and checked there. What the target already configures
// wins; the result must pass the configuration's validation, if need be
// after unbinding listed default chords that collide with imported ones.
// Nothing is written on any error (the run counts one preference failure).
//
// Thread-safety: runs on the run's thread; the write goes through the
// manager under its revision.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/v1migration/records.h"

namespace kivo::v1migration {

Status ImportShortcuts(const std::string& root, const std::string& target, Report& report);

}  // namespace kivo::v1migration
