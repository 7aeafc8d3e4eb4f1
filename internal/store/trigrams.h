// The tokenizer of the trigram index, and the queries that ask it
// (package-internal).
//
// The trigram index (history_search_fts) answers the terms of 3 or more
// characters. It keeps no positions (FTS5 detail=none): a document gives
// each of its trigrams (every 3 adjacent characters of its folded text)
// and each of its words of kMinWordChars or more characters (the runs
// between ASCII white space, each cut to its first kMaxWordChars
// characters) as a token, and the index keeps only which documents hold a
// token. Positions took more than half of the file, more than the texts
// themselves. So:
//  - a term of 3 characters is one trigram: a document contains it exactly
//    when it holds that token;
//  - a longer term is in no document that lacks one of its trigrams, but a
//    document holding them all may hold them apart: such a document is
//    confirmed against its folded text (instr);
//  - a document holding a word that starts with the term contains the term
//    (the word is a piece of its text), so it needs no confirmation. A term
//    typed in a search box is most often the start of a word, so a common
//    term's documents are mostly read from the index alone, and only the
//    few others are confirmed.
// Words and trigrams never share a token: a trigram has 3 characters, a
// word at least 4, and a word's query is a prefix of at least 4.
//
// A character is a byte with the continuation bytes after it, as SQLite's
// instr steps through text, so a term that instr finds at a character gives
// the trigrams the document gave there.
//
// Queries are tokenized into exactly the strings they quote (the
// expressions below), one token each.
//
// Registered as "kivo_tri" by registerGramTokenizer (grams.h), beside the
// short-term tokenizer, on each connection before it touches the schema.
// Thread-safety: stateless.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo::store {

inline constexpr char kTrigramTokenizer[] = "kivo_tri";

inline constexpr size_t kMinWordChars = 4;
inline constexpr size_t kMaxWordChars = 32;
// A longer term is asked for this many of its trigrams, spread over it
// (its first and last among them): the confirmation decides anyway, and
// every trigram asked costs a read of its list.
inline constexpr size_t kMaxQueryTrigrams = 12;

// The tokenizer's xTokenize; it keeps no state of its own.
int tokenizeTrigrams(Fts5Tokenizer* t, void* ctx, int flags, const char* text, int n,
                     int (*token)(void*, int, const char*, int, int, int));

// `s` as one FTS5 string: in double quotes, inner quotes doubled. Bound as
// a parameter, never spliced into SQL.
std::string ftsPhrase(std::string_view s);

// The FTS5 expression of the documents holding the trigrams of `term`
// (3 or more characters): each quoted, joined by AND.
std::string trigramsOf(std::string_view term);

// The FTS5 expression of the documents holding a word that starts with
// `term`; empty where no word can (a term of fewer than kMinWordChars or
// more than kMaxWordChars characters, or one holding white space).
std::string wordsStartingWith(std::string_view term);
// The FTS5 expression of the documents holding `term` as a word (or as the
// kept start of a longer one); empty where wordsStartingWith is.
std::string wholeWords(std::string_view term);

}  // namespace kivo::store
