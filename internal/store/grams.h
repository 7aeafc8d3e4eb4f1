// The tokenizer of the short-term index (package-internal).
//
// Terms of one or two characters are too short for the trigram index, and
// testing every document for them by containment reads the whole history.
// The short-term index (history_search_short, FTS5 with detail=none) holds
// every character and every pair of adjacent characters of each folded
// document as a token, so a folded document contains a term of one or two
// characters exactly when it holds the term as a token: the index answers
// such terms without a false hit or a missed one. Queries are tokenized
// into the one token a 1- or 2-character term is. A document gives each
// token once (the index keeps neither positions nor counts), so indexing a
// large text costs a look-up per distinct token, not two per character.
//
// The tokenizer is registered as "kivo_grams" on each connection before it
// touches the schema (a connection without it cannot write documents),
// together with the trigram index's (trigrams.h) and the word index's (words.h).
// Thread-safety: stateless; registered once per connection.
#pragma once

#include <sqlite3.h>

#include "internal/base/error.h"

namespace kivo::store {

inline constexpr char kGramTokenizer[] = "kivo_grams";

Status registerGramTokenizer(sqlite3* db);

// The FTS5 function kivo_first_at(table) on a row matched by one phrase of
// a large text's window index (window_index.h; it keeps positions): the
// position (from 1, as instr counts) where the phrase's term first occurs
// in the row's folded text. The trigram tokenizer gives the trigram that starts at each character that
// character's offset, so the phrase's least instance offset is the term's
// first character. Registered on the read-only connections, beside the
// tokenizer.
inline constexpr char kFirstMatchFunction[] = "kivo_first_at";

Status registerFirstMatch(sqlite3* db);

}  // namespace kivo::store
