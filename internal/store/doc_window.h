// Bounded reads of a search document's texts: previews find a term in a
// document's folded text and cut their excerpt from its body by reading
// the stored values in windows, so a text of many megabytes is never
// copied whole for a request (package-internal).
//
// Positions count characters as SQLite's instr and substr do on UTF-8
// text: 1 is the first character.
//
// Thread-safety: as the connection's; the reads belong to the
// connection's current transaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/sqlite/conn.h"

namespace kivo::store {

// How many bytes of a value one read takes.
inline constexpr size_t kDocWindowBytes = 64 << 10;

// The position of the first `needle` in the folded text of document `id`,
// 0 when it has none (1 for an empty needle), as instr(folded, needle).
Result<int64_t> findInFolded(sqlite::Conn& c, int64_t id, std::string_view needle);

// Up to `count` characters of the body of document `id` from position
// `first`, as substr(body, first, count).
Result<std::string> bodyWindow(sqlite::Conn& c, int64_t id, int64_t first, int64_t count);

}  // namespace kivo::store
