// The tokenizer of the trigram index, and the queries that ask it
// (package-internal).
//
// The trigram index (history_search_fts) answers the terms of 3 or more
// characters. It keeps no positions (FTS5 detail=none): a document gives
// each of its trigrams (every 3 adjacent characters of its folded text)
// and a token for each of its words of kMinWordChars or more characters
// (the runs between ASCII white space) and for each place where a word
// follows another, and the index keeps only which documents hold a token. Positions took more than half
// of the file, more than the texts themselves. So:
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
// A word token is kWordMark, the word but its last character, kWordMark
// and that character: the word itself is one token, read without a prefix
// query (whose list FTS5 gathers whole before its first row), and the
// words a piece of text starts but does not end are the prefix query of
// kWordMark and the piece (the mark before the last character keeps the
// word equal to the piece out of it). A word of more than kMaxWordChars
// characters gives its first ones and kCutMark. Where a word follows
// another after one space, a boundary token gives kBoundaryMark, the last
// kBoundaryChars characters of the word before (the whole word when
// shorter), kBoundaryMark and the first ones of the word: the documents
// where a phrase's words meet, for its candidates (words.h). The word typed
// last is the one most often cut short, and a prefix query asks for it.
// Marked tokens never meet a trigram of a text without the marks' bytes
// (never in UTF-8): a word token has 4 characters at least, and a query
// asks for one with at least 3 after its mark; boundary tokens only
// narrow the documents that are then confirmed.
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

// Shorter words are never asked for: a term of 3 characters is a trigram.
inline constexpr size_t kMinWordChars = 4;
inline constexpr size_t kMaxWordChars = 32;
inline constexpr char kWordMark = '\xff';
inline constexpr char kCutMark = '\xfe';
inline constexpr char kBoundaryMark = '\xfd';
inline constexpr size_t kBoundaryChars = 3;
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
// The documents of trigramsOf(term) that `besides` (an FTS5 expression)
// leaves out, as `(trigramsOf(term)) NOT besides` gives them, with the NOT
// taken on the first trigram's list alone: FTS5 reads every list of an
// AND up to each document its other lists hold, so where `besides` holds
// most documents of the trigrams (the words that start with the term, for
// its other candidates), the other lists are read only up to the few
// documents left, not whole (for a common term, the most of its count).
// `besides` empty: trigramsOf(term).
std::string trigramsBesides(std::string_view term, std::string_view besides);

// Whether `s` holds a byte of the marks.
bool holdsMark(std::string_view s);

// The FTS5 expression of the documents holding a word that starts with
// `term`; empty where the index cannot tell (a term of fewer than
// kMinWordChars or more than kMaxWordChars characters, one holding white
// space or a mark, or one starting inside a character).
std::string wordsStartingWith(std::string_view term);
// The FTS5 expression of the documents holding `term` as a word; empty
// where wordsStartingWith is.
std::string wholeWords(std::string_view term);
// The FTS5 expression of the documents holding a word that `piece` (not
// empty, without white space) starts but is not: a superset (a short
// piece's takes in trigrams), for documents that are confirmed.
std::string longerWordsStarting(std::string_view piece);
// The FTS5 expression of the documents holding a word that ends with
// `left` followed by one space and a word that starts with `right` (neither
// empty nor holding white space), where `left` is the whole word before or
// kBoundaryChars characters or more, and `right` the whole word after or a
// start of it of 2 characters or more (a prefix query when shorter than
// kBoundaryChars); empty otherwise.
std::string wordsMeeting(std::string_view left, std::string_view right, bool left_whole, bool right_whole);

}  // namespace kivo::store
