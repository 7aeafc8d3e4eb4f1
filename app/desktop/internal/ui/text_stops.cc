/*
 * Turns a text into parallel tables indexed by character boundary, which the constructor fills and
 * the queries only read. A query takes a byte offset, finds its index by binary search in
 * `offset_`, walks the marks one boundary at a time and returns a byte offset. The caret moves
 * differ only in direction and in the mark table they pass.
 */
#include "app/desktop/internal/ui/text_stops.h"

#include <glib.h>
#include <pango/pango.h>

#include <algorithm>

namespace kivo::ui {

TextStops::TextStops(std::string_view text) : size_(text.size()) {
  const bool utf8 = g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
  const size_t n = utf8 ? static_cast<size_t>(g_utf8_strlen(text.data(), static_cast<gssize>(text.size()))) : text.size();
  offset_.resize(n + 1);
  cursor_.assign(n + 1, true);
  word_start_.assign(n + 1, false);
  word_end_.assign(n + 1, false);
  in_word_.assign(n, false);
  // The tables already hold the fallback marks; with no words, WordAround spans the whole text.
  if (!utf8) {
    for (size_t i = 0; i <= n; ++i) offset_[i] = i;
    return;
  }
  for (size_t i = 0, at = 0; i <= n; ++i) {
    offset_[i] = at;
    if (at < text.size()) at = static_cast<size_t>(g_utf8_next_char(text.data() + at) - text.data());
  }
  std::vector<PangoLogAttr> attrs(n + 1);
  pango_get_log_attrs(text.data(), static_cast<int>(text.size()), -1, pango_language_get_default(), attrs.data(),
                      static_cast<int>(attrs.size()));
  bool in = false;
  for (size_t i = 0; i <= n; ++i) {
    cursor_[i] = attrs[i].is_cursor_position || i == 0 || i == n;
    word_start_[i] = attrs[i].is_word_start;
    word_end_[i] = attrs[i].is_word_end;
    // A boundary may end one word and start the next (two Han words).
    if (word_end_[i]) in = false;
    if (word_start_[i]) in = true;
    if (i < n) in_word_[i] = in;
  }
}

// `offset_` starts at 0, so the subtraction cannot underflow. With offsets 0, 1, 3, `at` 2 lies
// inside a character and gives index 1.
size_t TextStops::CharAt(size_t at) const {
  auto it = std::upper_bound(offset_.begin(), offset_.end(), at);
  return static_cast<size_t>(it - offset_.begin()) - 1;
}

size_t TextStops::Before(size_t at, const std::vector<bool>& marked) const {
  if (at == 0) return 0;
  size_t i = CharAt(std::min(at, size_));
  if (offset_[i] == at) --i;  // standing on a boundary: the one before it
  while (i > 0 && !marked[i]) --i;
  return offset_[i];
}

size_t TextStops::After(size_t at, const std::vector<bool>& marked) const {
  const size_t n = offset_.size() - 1;
  if (at >= size_) return size_;
  // `at` is below `size_` here, so this index is at most n.
  size_t i = CharAt(at) + 1;
  while (i < n && !marked[i]) ++i;
  return offset_[i];
}

size_t TextStops::Prev(size_t at) const { return Before(at, cursor_); }

size_t TextStops::Next(size_t at) const { return After(at, cursor_); }

size_t TextStops::PrevWord(size_t at) const { return Before(at, word_start_); }

size_t TextStops::NextWord(size_t at) const { return After(at, word_end_); }

std::pair<size_t, size_t> TextStops::WordAround(size_t at) const {
  const size_t n = offset_.size() - 1;
  if (n == 0) return {0, 0};
  // At the text's end CharAt gives n, one past the last entry of `in_word_`.
  size_t c = std::min(CharAt(std::min(at, size_)), n - 1);
  size_t s = c, e = c + 1;
  // In "ab, cd", `at` 2 is in no word and gives {2, 4}. Inside a word the start and end marks
  // bound the walk, since `in_word_` alone would merge adjoining words.
  const bool word = in_word_[c];
  if (word) {
    while (s > 0 && !word_start_[s]) --s;
    while (e < n && !word_end_[e]) ++e;
  } else {
    while (s > 0 && !in_word_[s - 1]) --s;
    while (e < n && !in_word_[e]) ++e;
  }
  // Whole graphemes at both ends.
  while (s > 0 && !cursor_[s]) --s;
  while (e < n && !cursor_[e]) ++e;
  return {offset_[s], offset_[e]};
}

}  // namespace kivo::ui
