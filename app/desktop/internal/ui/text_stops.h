// TextStops: where a caret may stand in a line of text and where its words
// begin and end, as byte offsets into the text. The stops are Pango's text
// boundaries: a caret stands between grapheme clusters (never inside "é"
// written as e and a combining accent, nor inside a flag), and words follow
// Unicode's word breaks, so a run of Han characters or a word with an
// apostrophe is split as a reader expects. Text that is not valid UTF-8 has
// a stop at every byte and no words.
//
// A stops object reads the text it was made from, which must outlive it and
// stay unchanged; made per edit, it costs one pass over the text.
//
// Thread-safety: a value; Pango's break functions are thread-safe.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::ui {

class TextStops {
 public:
  explicit TextStops(std::string_view text);

  // The caret stop before (after) `at`; 0 (the text's size) at the ends.
  size_t Prev(size_t at) const;
  size_t Next(size_t at) const;
  // The start of the word `at` stands in or after, before `at`: a caret
  // moved a word to the left. 0 when no word starts before it.
  size_t PrevWord(size_t at) const;
  // The end of the word `at` stands in or before, after `at`: a caret moved
  // a word to the right. The text's size when no word ends after it.
  size_t NextWord(size_t at) const;
  // The word the character at `at` belongs to, or the run of spaces and
  // punctuation around it when it is in none: what a double-click selects.
  // `at` at the text's end means its last character. Empty text: {0, 0}.
  std::pair<size_t, size_t> WordAround(size_t at) const;

 private:
  // Character index of the stop at or before byte offset `at`.
  size_t CharAt(size_t at) const;
  // The nearest boundary before `at` (after it) that `marked` marks; the
  // text's start (end) when there is none.
  size_t Before(size_t at, const std::vector<bool>& marked) const;
  size_t After(size_t at, const std::vector<bool>& marked) const;
  size_t size_ = 0;
  // Per character boundary i (0..n): its byte offset and Pango's marks.
  std::vector<size_t> offset_;
  std::vector<bool> cursor_, word_start_, word_end_;
  // Per character i (0..n-1): it lies inside a word.
  std::vector<bool> in_word_;
};

}  // namespace kivo::ui
