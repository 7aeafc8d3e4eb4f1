// The tokenizer of the word index, and the queries that ask it for a
// phrase (package-internal).
//
// The word index (history_search_words, FTS5 with positions) holds each
// word of a document's folded text (a run between ASCII white space) at
// its place, and each run of white space other than one space at its own
// place between them. A term that holds white space between its words is
// a phrase: in a text that contains it, its inner words are whole words
// of the text, its white space is the text's between them, its first word
// ends a word of the text and its last one starts a word. So the
// documents holding the phrase's words as one run of whole words contain
// it, read from the index alone; every other document that contains it
// holds a longer word that the first word ends or the last one starts.
// Those are looked for among the trigram index's documents where the
// phrase's words meet (its boundary tokens, trigrams.h; those holding all
// its trigrams where none says) and confirmed against their folded texts;
// a document found both ways is taken from the word index. A word of more than
// kMaxWordChars characters (or a run of white space of more than that
// many bytes) is kept as its first ones and kCutMark, which no word the
// query asks for ends with.
//
// Queries are tokenized into exactly the strings they quote, one token
// each.
//
// Registered as "kivo_words" by registerGramTokenizer (grams.h).
// Thread-safety: stateless.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>

namespace kivo::store {

inline constexpr char kWordTokenizer[] = "kivo_words";

// The tokenizer's xTokenize; it keeps no state of its own.
int tokenizeWords(Fts5Tokenizer* t, void* ctx, int flags, const char* text, int n,
                  int (*token)(void*, int, const char*, int, int, int));

// How the indexes answer a phrase: `words`, the word index's expression of
// the documents holding it as a run of whole words, and `others`, the
// trigram index's expression of the other documents that may hold it,
// confirmed. None for a term the word index cannot answer so: one without
// white space between two words, starting or ending with white space,
// starting inside a character, holding a mark's byte (trigrams.h), or with
// a word or a run of white space longer than the index keeps.
struct PhraseQuery {
  std::string words;
  std::string others;
};
std::optional<PhraseQuery> phraseQuery(std::string_view term);

}  // namespace kivo::store
