/*
 * Passes both directories on to v1migration::ValidateDirectories and returns its result unchanged.
 */
#include "internal/climigration/directories.h"

#include "internal/v1migration/directories.h"

namespace kivo::climigration {

Status ValidateDirectories(const std::string& source, const std::string& target) {
  return v1migration::ValidateDirectories(source, target);
}

}  // namespace kivo::climigration
