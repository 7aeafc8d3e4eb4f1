// Lookups by blob name or file reference (package-internal).
//
// The indexes on clip_item_parts(blob), clip_item_parts(ref) and
// history_annotation_assets(blob) are partial (they leave out the empty
// value most rows hold). SQLite uses a partial index only when the query
// itself implies the index's condition, and `blob = ?` with a bound value
// does not: without the repeated `<> ''` each lookup reads every part row,
// which at a million items turns the clean-up after one commit into minutes.
// Every lookup on these columns therefore states the condition again; the
// callers never look up an empty name.
#pragma once

namespace kivo::store {

inline constexpr const char* kBlobInUseSql =
    "SELECT (SELECT count(*) FROM clip_item_parts WHERE blob = ?1 AND blob <> '') + "
    "(SELECT count(*) FROM history_annotation_assets WHERE blob = ?1 AND blob <> '')";

inline constexpr const char* kCachedFileReferencedSql =
    "SELECT 1 FROM clip_item_parts WHERE ref = ? AND ref <> '' LIMIT 1";

// Followed by the placeholders of the protecting tags and ") LIMIT 1".
inline constexpr const char* kCachedFileProtectedSqlHead =
    "SELECT 1 FROM clip_item_parts p JOIN clip_tags t ON t.item_seq = p.item_seq "
    "WHERE p.ref = ? AND p.ref <> '' AND t.tag IN (";

}  // namespace kivo::store
