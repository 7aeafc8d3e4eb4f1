// The search matcher: whether, and how well, a typed value matches one
// suggestion candidate of the history search field or the quick panel,
// and whether it names the candidate exactly enough to become a condition
// on its own.
//
// A candidate is (field, value, display label, alternative label): the
// field is "type", "tag", "source", "time", "extension" or "favorite"; the
// display label is what the user sees (translated), the alternative label
// the catalogue's own (a type's Chinese label, a device's reported name).
// Text is folded (trimmed, simple lower case, NFD without nonspacing marks,
// so é is e and ダ is タ); built-in candidates also answer to a fixed table
// of aliases in six languages; Chinese labels can be typed in Hanyu Pinyin,
// by whole syllables or by initials.
//
// Rank of a match, lower is better:
//   0  equals the label, the value or the alternative label
//   1  a prefix of the label
//   2  a prefix of the value or the alternative label; an alias; the whole
//      pinyin of the label or the alternative label
//   3  a prefix of an alias
//   4  a prefix of the label's pinyin from its first character
//   5  inside the label, the value or the alternative label
//   6  inside an alias (two bytes or more); a prefix of the pinyin from a
//      later character
//   10 the typed value is empty (everything matches)
//
// Work is bounded: pinyin reads at most 32 segments of a label, is not
// tried for typed values over 48 bytes, and its matching is memoised by
// (segment, offset in the typed value), so it costs at most
// 33 × 49 steps per start whatever the label's readings.
//
// Thread-safety: pure functions, but for the process-wide pinyin segment
// cache, which any thread may use.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::desktopui {

// A match's rank, or none.
struct searchMatch {
  int rank = 0;
  bool matched = false;
  bool operator==(const searchMatch&) const = default;
};

// Trimmed, lower-cased (simple case mapping), canonically decomposed and
// without nonspacing marks. Full- and half-width forms stay apart.
std::string foldSearchText(std::string_view text);

// One segment of a label's pinyin: the readings of one Han character, or
// one lower-cased run of ASCII letters and digits as its only option.
using pinyinSegment = std::vector<std::string>;
using pinyinSegmentList = std::vector<pinyinSegment>;

// The pinyin segments of `label` (at most 32 read, so 33 can occur); empty
// for a label without Han characters. Labels with Han characters are kept
// in a process-wide cache for ever.
std::shared_ptr<const pinyinSegmentList> pinyinSegments(std::string_view label);

// What a pinyin match cost: segment and offset pairs evaluated.
struct pinyinMatchCost {
  long steps = 0;
};

// Rank 2 (the whole pinyin), 4 (a prefix from the first segment) or 6 (a
// prefix from a later one); none for an empty typed value, one over 48
// bytes, or one with a byte other than a-z and 0-9.
searchMatch matchPinyinSegments(const pinyinSegmentList& segments, std::string_view typed,
                                pinyinMatchCost* cost = nullptr);
// Every segment from `first` on spelled in order by a full option or its
// first letter, all of `typed` used and all segments used.
bool matchPinyinExact(const pinyinSegmentList& segments, size_t first, std::string_view typed,
                      pinyinMatchCost* cost = nullptr);
// `typed` spelled from segment `first` on, ending anywhere (inside an
// option too).
bool matchPinyinPrefix(const pinyinSegmentList& segments, size_t first, std::string_view typed,
                       pinyinMatchCost* cost = nullptr);

searchMatch matchSearchCandidate(std::string_view field, std::string_view value, std::string_view label,
                                 std::string_view alternative, std::string_view typed);

// matchSearchCandidate with the typed value folded once, for ranking many
// candidates against one value. Use from one thread at a time.
class searchValueMatcher {
 public:
  explicit searchValueMatcher(std::string_view typed);
  searchMatch match(std::string_view field, std::string_view value, std::string_view label,
                    std::string_view alternative);

 private:
  std::string q_;
  bool pinyin_ = false;
  std::string label_, value_, alternative_, key_;  // scratch, kept between calls
};

// The folded typed value equals the candidate's value, label or
// alternative label (or, for the favourite, "favorite", "favorites",
// "收藏" or "已收藏"). Aliases and pinyin never make a value exact.
bool isExactCandidateCommit(std::string_view field, std::string_view value, std::string_view label,
                            std::string_view alternative, std::string_view typed);

// The aliases of field + ":" + value, folded, in table order; null when
// the candidate has none.
const std::vector<std::string>* searchCandidateAliases(std::string_view key);

}  // namespace kivo::desktopui
