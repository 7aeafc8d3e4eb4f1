// LANDirectDestination: where the host receives LAN direct transfers, and
// how it keeps what arrived.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/content/records.h"
#include "engine/errors.h"
#include "internal/landirect/pull.h"

namespace kivo::engine {

struct LANDirectDestination {
  std::string directory;  // absolute
  // The directory as the host found it; publishing is refused once the
  // path names another directory. Absent: not checked.
  std::optional<landirect::FileIdentity> identity;
  // Takes a published root (a file, or a directory with `directory` set)
  // into the host's keeping and gives the source history reads it from.
  std::function<Result<std::shared_ptr<content::PersistentFileSource>>(std::string_view path, bool directory)> adopt;
};

}  // namespace kivo::engine
