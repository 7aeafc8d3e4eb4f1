/*
 * Ranks how well typed text fits a search candidate, a lower rank being a closer fit. A
 * searchValueMatcher folds the typed text once; match() then folds each candidate's label,
 * stripped value and alternative and compares them, turning to alias words and pinyin only while
 * the rank is worse than 2. Both sides are folded alike, so comparing is plain byte equality,
 * prefix or substring. For pinyin a label becomes a list of segments, which pinyinMatcher walks by
 * whole readings or first letters. Threads share the alias table, constant once built, and the
 * segment cache, guarded by its mutex.
 */
#include "app/desktop/internal/desktopui/history/search_matcher.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <climits>
#include <initializer_list>
#include <unordered_map>
#include <utility>

#include "app/desktop/internal/desktopui/history/pinyin_readings.h"
#include "internal/base/mutex.h"
#include "internal/textutil/utf8.h"

namespace kivo::desktopui {

void foldInto(std::string& out, std::string_view text);

namespace {

// Checked before each character of a label; characters past the limit can't be reached by pinyin.
// A Han character that also closes an open run adds two segments, so a list can go from 31 to 33.
constexpr size_t kMaxPinyinSegments = 32;
// Counted in bytes. With 32 segments it keeps each memo table of matchPinyinSegments to 33 * 49 =
// 1617 cells.
constexpr size_t kMaxPinyinTyped = 48;
constexpr int kUnmatched = INT_MAX;

// The code point at s[i] and its length; an ill-formed byte is U+FFFD of
// one byte, so every text can be walked.
char32_t decodeAt(std::string_view s, size_t i, size_t* len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    *len = 1;
    return b;
  }
  char32_t cp = 0;
  size_t n = textutil::DecodeCodePoint(s, i, cp);
  if (n == 0) {
    *len = 1;
    return textutil::kReplacementChar;
  }
  *len = n;
  return cp;
}

bool isFoldSpace(char32_t cp) { return textutil::IsWhiteSpace(cp); }

// Ideographs of the two main blocks have no case and no decomposition, so
// folding copies them as they are; anything else outside ASCII goes
// through ICU.
bool isPlainIdeograph(char32_t cp) { return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF); }

bool isHan(char32_t cp) {
  // The ranges must stay disjoint and ascending: the loop gives up at the first range that starts
  // above cp, so one out of order could be missed.
  static constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x2E80, 0x2E99},   {0x2E9B, 0x2EF3},   {0x2F00, 0x2FD5},   {0x3005, 0x3005},   {0x3007, 0x3007},
      {0x3021, 0x3029},   {0x3038, 0x303B},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xF900, 0xFA6D},
      {0xFA70, 0xFAD9},   {0x16FE2, 0x16FE3}, {0x16FF0, 0x16FF6}, {0x20000, 0x2A6DF}, {0x2A700, 0x2B81D},
      {0x2B820, 0x2CEAD}, {0x2CEB0, 0x2EBE0}, {0x2EBF0, 0x2EE5D}, {0x2F800, 0x2FA1D}, {0x30000, 0x3134A},
      {0x31350, 0x33479}};
  if (cp < 0x2E80) return false;
  for (const auto& [lo, hi] : kRanges) {
    if (cp < lo) return false;
    if (cp <= hi) return true;
  }
  return false;
}

// Expects folded text, since capitals fail here. A space fails too, while empty text passes, so
// callers test for that separately.
bool isPinyinTyped(std::string_view q) {
  for (char c : q) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Exact and prefix matching of one typed value against one label's
// segments, memoised by (segment, offset): without the memo a label of 32
// characters with several readings each is tried in every combination.
class pinyinMatcher {
 public:
  // Keeps a reference to the segments and a view of the typed text, so both must outlive the
  // matcher.
  pinyinMatcher(const pinyinSegmentList& segments, std::string_view typed, pinyinMatchCost* cost)
      : segs_(segments), q_(typed), cols_(typed.size() + 1), cost_(cost) {
    const size_t cells = (segs_.size() + 1) * cols_;
    exact_.assign(cells, 0);
    prefix_.assign(cells, 0);
  }

  // True when the typed text from off uses up all segments from i on, each by a whole reading or
  // by its first letter alone. Segments zhong, guo accept zhongguo, zhongg, zguo and zg, but not
  // zhg, as h starts no segment.
  bool exact(size_t i, size_t off) {
    // Tested first so that rest below is never empty and rest[0] can be read.
    if (off == q_.size()) return i == segs_.size();
    if (i >= segs_.size()) return false;
    int8_t& memo = exact_[i * cols_ + off];
    if (memo != 0) return memo > 0;
    if (cost_) ++cost_->steps;
    bool ok = false;
    const std::string_view rest = q_.substr(off);
    for (const auto& p : segs_[i]) {
      if (rest.starts_with(p) && exact(i + 1, off + p.size())) ok = true;
      else if (!p.empty() && p[0] == rest[0] && exact(i + 1, off + 1)) ok = true;
      if (ok) break;
    }
    memo = ok ? 1 : -1;
    return ok;
  }

  // Like exact(), but the typed text may stop inside a reading and leave later segments unused:
  // with wen, ben, the text wenb takes wen whole and ends inside ben.
  bool prefix(size_t i, size_t off) {
    if (off == q_.size()) return true;
    if (i >= segs_.size()) return false;
    int8_t& memo = prefix_[i * cols_ + off];
    if (memo != 0) return memo > 0;
    if (cost_) ++cost_->steps;
    bool ok = false;
    const std::string_view rest = q_.substr(off);
    for (const auto& p : segs_[i]) {
      if (std::string_view(p).starts_with(rest)) ok = true;
      else if (rest.starts_with(p) && prefix(i + 1, off + p.size())) ok = true;
      else if (!p.empty() && p[0] == rest[0] && prefix(i + 1, off + 1)) ok = true;
      if (ok) break;
    }
    memo = ok ? 1 : -1;
    return ok;
  }

 private:
  const pinyinSegmentList& segs_;
  std::string_view q_;
  size_t cols_;
  pinyinMatchCost* cost_;
  std::vector<int8_t> exact_, prefix_;  // 0 unknown, 1 true, -1 false
};

// The mutex guards the map alone. The lists are const once stored and held by shared_ptr, so a
// caller can read its list after the lock is released. Keys are the labels' raw bytes, not folded
// text.
struct segmentCache {
  base::Mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const pinyinSegmentList>> byLabel GUARDED_BY(mu);
};

segmentCache& theSegmentCache() {
  static segmentCache* cache = new segmentCache;  // never destroyed: other threads may use it at exit
  return *cache;
}

const std::shared_ptr<const pinyinSegmentList>& noSegments() {
  static const auto* none = new std::shared_ptr<const pinyinSegmentList>(std::make_shared<pinyinSegmentList>());
  return *none;
}

// Each Han character with a reading becomes a segment of its own, and a run of ASCII letters and
// digits becomes one segment: 最近7天 gives four, for 最, 近, 7 and 天. Everything else separates runs
// and adds nothing, so typed text passes over it.
pinyinSegmentList computeSegments(std::string_view label) {
  pinyinSegmentList out;
  std::string run;
  auto closeRun = [&] {
    if (!run.empty()) out.push_back({std::move(run)});
    run.clear();
  };
  std::vector<std::string_view> readings;
  for (size_t i = 0; i < label.size();) {
    if (out.size() >= kMaxPinyinSegments) break;
    size_t len = 0;
    char32_t cp = decodeAt(label, i, &len);
    i += len;
    if (isHan(cp)) {
      closeRun();
      readings.clear();
      appendPinyinReadings(cp, readings);
      pinyinSegment seg;
      for (auto r : readings) {
        std::string lower(r);
        for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (lower.empty() || std::find(seg.begin(), seg.end(), lower) != seg.end()) continue;
        seg.push_back(std::move(lower));
      }
      // A Han character without readings is passed over like punctuation; an empty segment would
      // match nothing and block typed text that has to cross it.
      if (!seg.empty()) out.push_back(std::move(seg));
    } else if (cp < 0x80 && ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9'))) {
      run.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp));
    } else {
      closeRun();
    }
  }
  closeRun();
  return out;
}

// The value as compared: tags without "builtin:", extensions without ".".
std::string_view strippedValue(std::string_view field, std::string_view value) {
  // Stripping lets a typed "text" equal the tag builtin:text and a typed "pdf" equal the extension
  // .pdf.
  if (field == "tag" && value.starts_with("builtin:")) value.remove_prefix(8);
  if (field == "extension" && value.starts_with(".")) value.remove_prefix(1);
  return value;
}

using aliasTable = std::unordered_map<std::string, std::vector<std::string>>;

const aliasTable& aliases() {
  static const aliasTable* table = [] {
    // Vectors, not initializer lists: a list inside the pairs below would
    // end with the statement that builds them.
    using list = std::vector<const char*>;
    const list text = {"text", "txt", "plain", "文本", "wenben", "wb", "テキスト", "tekisuto", "texto", "текст"};
    const list image = {"image",  "img", "pic",  "picture", "photo",  "图片",
                        "tupian", "tp",  "画像", "gazou",   "imagem", "изображение"};
    const list file = {"file",  "files",   "文件",     "wenjian", "wj",   "ファイル",
                       "fairu", "arquivo", "arquivos", "файл",    "файлы"};
    const list folder = {"folder", "dir", "directory", "文件夹", "目录",  "wenjianjia", "wjj",
                         "mulu",   "ml",  "フォルダ",  "foruda", "pasta", "папка"};
    // Keys are the field, a colon and the unstripped value, so tags keep builtin: here. One word
    // may stand in several rows: week fits both time:last_7d and time:this_week.
    const std::pair<const char*, list> rows[] = {
        {"type:text", text},
        {"type:richtext",
         {"richtext", "rich", "html", "rtf", "富文本", "fuwenben", "fwb", "リッチテキスト", "texto rico",
          "форматированный"}},
        {"type:image", image},
        {"type:file", file},
        {"type:folder", folder},
        {"favorite:favorite",
         {"favorite", "favorites", "fav", "star", "starred", "pin", "pinned", "收藏", "已收藏", "我的收藏", "shoucang",
          "sc", "ysc", "お気に入り", "okiniiri", "favorito", "favoritos", "избранное"}},
        {"tag:builtin:text", {"text", "txt", "plain", "文本", "wenben", "wb", "テキスト", "texto", "текст"}},
        {"tag:builtin:image", image},
        {"tag:builtin:files", file},
        {"tag:builtin:folder", folder},
        {"tag:builtin:code", {"code", "src", "dev", "代码", "daima", "dm", "コード", "kodo", "codigo", "код"}},
        {"tag:builtin:link",
         {"link", "url", "http", "web", "链接", "网址", "lianjie", "lj", "wangzhi", "wz", "リンク", "rinku", "ссылка"}},
        {"tag:builtin:email", {"email", "mail", "邮箱", "邮箱地址", "youxiang", "yx", "メール", "meru", "почта"}},
        {"tag:builtin:color", {"color", "colour", "hex", "rgb", "颜色", "yanse", "ys", "色", "iro", "cor", "цвет"}},
        {"tag:builtin:version",
         {"version", "ver", "semver", "版本号", "版本", "banben", "bbh", "バージョン", "versao", "версия"}},
        {"tag:builtin:uuid", {"uuid", "guid"}},
        {"tag:builtin:ipv4", {"ipv4", "ip", "addr", "address", "ip地址"}},
        {"time:today", {"today", "td", "今天", "今日", "jintian", "jt", "kyou", "hoje", "сегодня"}},
        {"time:yesterday", {"yesterday", "yd", "昨天", "昨日", "zuotian", "zt", "kinou", "ontem", "вчера"}},
        {"time:day_before_yesterday", {"day_before_yesterday", "前天", "qiantian", "qt", "ototoi"}},
        {"time:last_7d",
         {"last_7d", "7d", "7days", "week", "最近7天", "近7天", "7天", "最近 7 天", "zuijin7tian", "zj7t"}},
        {"time:last_30d",
         {"last_30d", "30d", "30days", "month", "最近30天", "近30天", "30天", "最近 30 天", "zuijin30tian", "zj30t"}},
        {"time:this_week",
         {"this_week", "week", "wk", "本周", "benzhou", "bz", "今週", "konshuu", "esta semana", "эта неделя"}},
        {"time:last_week",
         {"last_week", "上周", "shangzhou", "sz", "先週", "senshuu", "semana passada", "прошлая неделя"}},
        {"time:this_month",
         {"this_month", "month", "mo", "本月", "benyue", "by", "今月", "kongetsu", "este mes", "этот месяц"}},
        {"time:last_month",
         {"last_month", "上月", "shangyue", "sy", "先月", "sengetsu", "mes passado", "прошлый месяц"}},
        {"source:local",
         {"local", "this", "me", "本机", "本地", "benji", "bj", "bendi", "bd", "このデバイス", "este dispositivo",
          "это устройство"}},
        {"source:external", {"external", "ext", "外部", "外部渠道", "waibu", "wb"}},
        {"source:migration", {"migration", "import", "imported", "迁移", "导入", "qianyi", "qy"}},
    };
    auto* t = new aliasTable;
    for (const auto& [key, words] : rows) {
      auto& folded = (*t)[key];
      for (const char* w : words) {
        // Words are folded as typed text is, so match() can compare bytes directly: the й that
        // ends форматированный becomes и on both sides.
        if (std::string f = foldSearchText(w); !f.empty()) folded.push_back(std::move(f));
      }
    }
    return t;
  }();
  return *table;
}

void lower(int* rank, int to) { *rank = std::min(*rank, to); }

}  // namespace

// out is cleared before the text is copied, so text must not view out's own storage. Text of only
// white space or only non-spacing marks gives an empty result.
void foldInto(std::string& out, std::string_view text) {
  // Trim by code points from both ends.
  size_t b = 0, e = text.size();
  while (b < e) {
    size_t len = 0;
    if (!isFoldSpace(decodeAt(text, b, &len))) break;
    b += len;
  }
  while (e > b) {
    // Steps back over at most three continuation bytes to find where the last character starts: E3
    // 80 80 is decoded from E3. If the character found doesn't end exactly at e, the tail is
    // ill-formed and trimming stops.
    size_t lead = e - 1;
    while (lead > b && e - lead < 4 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
    size_t len = 0;
    char32_t cp = decodeAt(text, lead, &len);
    if (lead + len != e || !isFoldSpace(cp)) break;
    e = lead;
  }
  text = text.substr(b, e - b);
  out.clear();
  // Fast path for ASCII and plain ideographs. The first other character abandons it, and the whole
  // text is folded again from its start through ICU.
  bool plain = true;
  for (size_t i = 0; i < text.size() && plain;) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
      ++i;
      continue;
    }
    size_t len = 0;
    char32_t cp = decodeAt(text, i, &len);
    if (!isPlainIdeograph(cp)) {
      plain = false;
      break;
    }
    out.append(text.substr(i, len));
    i += len;
  }
  if (plain) return;

  icu::UnicodeString lowered;
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    char32_t cp = decodeAt(text, i, &len);
    i += len;
    lowered.append(u_tolower(static_cast<UChar32>(cp)));
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  icu::UnicodeString decomposed = U_SUCCESS(status) ? nfd->normalize(lowered, status) : lowered;
  // When normalisation fails, the lowered text is used undecomposed: a precomposed é keeps its
  // accent, while marks standing as separate code points are still dropped.
  if (U_FAILURE(status)) decomposed = lowered;
  out.clear();
  for (int32_t i = 0; i < decomposed.length(); i = decomposed.moveIndex32(i, 1)) {
    UChar32 c = decomposed.char32At(i);
    if (u_charType(c) == U_NON_SPACING_MARK) continue;
    textutil::AppendCodePoint(out, static_cast<char32_t>(c));
  }
}

std::string foldSearchText(std::string_view text) {
  std::string out;
  foldInto(out, text);
  return out;
}

std::shared_ptr<const pinyinSegmentList> pinyinSegments(std::string_view label) {
  bool han = false;
  for (size_t i = 0; i < label.size() && !han;) {
    size_t len = 0;
    han = isHan(decodeAt(label, i, &len));
    i += len;
  }
  if (!han) return noSegments();
  segmentCache& cache = theSegmentCache();
  thread_local std::string probe;  // the lookup's key, without an allocation per label
  probe.assign(label);
  {
    base::MutexLock lock(cache.mu);
    if (auto it = cache.byLabel.find(probe); it != cache.byLabel.end()) return it->second;
  }
  std::string key(label);
  // Computed outside the lock: two threads may compute one label at once
  // and store equal results.
  auto segments = std::make_shared<const pinyinSegmentList>(computeSegments(label));
  base::MutexLock lock(cache.mu);
  // emplace keeps an entry that another thread stored meanwhile, so both callers end up sharing
  // the first list.
  return cache.byLabel.emplace(std::move(key), std::move(segments)).first->second;
}

// Ranks 2 for the whole label, 4 for its beginning and 6 for a start at a later segment. With
// segments wen, ben: wenben and wb give 2, wen gives 4, ben gives 6.
searchMatch matchPinyinSegments(const pinyinSegmentList& segments, std::string_view typed, pinyinMatchCost* cost) {
  if (segments.empty() || typed.empty() || typed.size() > kMaxPinyinTyped || !isPinyinTyped(typed)) return {};
  pinyinMatcher m(segments, typed, cost);
  if (m.exact(0, 0)) return {2, true};
  if (m.prefix(0, 0)) return {4, true};
  // One matcher serves all starts: a memo cell depends only on segment and offset, so what earlier
  // starts worked out is reused.
  for (size_t i = 1; i < segments.size(); ++i) {
    if (m.prefix(i, 0)) return {6, true};
  }
  return {};
}

// typed is compared byte for byte with lower-case readings, so it must be folded already. Empty
// text matches only when first equals the number of segments, with nothing left over.
bool matchPinyinExact(const pinyinSegmentList& segments, size_t first, std::string_view typed, pinyinMatchCost* cost) {
  if (first > segments.size()) return false;
  return pinyinMatcher(segments, typed, cost).exact(first, 0);
}

bool matchPinyinPrefix(const pinyinSegmentList& segments, size_t first, std::string_view typed, pinyinMatchCost* cost) {
  if (typed.empty()) return true;
  if (first > segments.size()) return false;
  return pinyinMatcher(segments, typed, cost).prefix(first, 0);
}

// Takes a key such as type:image and returns null when it has no row. The pointer leads into the
// shared table, which is never destroyed.
const std::vector<std::string>* searchCandidateAliases(std::string_view key) {
  thread_local std::string buffer;  // keeps the per-candidate lookup free of allocations
  buffer.assign(key);
  const auto& t = aliases();
  auto it = t.find(buffer);
  return it == t.end() ? nullptr : &it->second;
}

searchValueMatcher::searchValueMatcher(std::string_view typed) {
  foldInto(q_, typed);
  pinyin_ = isPinyinTyped(q_);
}

// Folds into member buffers, so two threads must not use one matcher at once. For type, text, 文本
// and a typed "wenb", the alias wenben gives 3 and pinyin 4, so 3 stays.
searchMatch searchValueMatcher::match(std::string_view field, std::string_view value, std::string_view label,
                                      std::string_view alternative) {
  const std::string& q = q_;
  if (q.empty()) return {10, true};
  // Labels often equal the value or each other: fold each text once.
  const std::string_view stripped = strippedValue(field, value);
  foldInto(label_, label);
  const std::string& L = label_;
  if (stripped != label) foldInto(value_, stripped);
  // When the two texts are equal, value_ was not refilled and may hold an earlier candidate's
  // value, so label_ has to be read instead.
  const std::string& V = stripped == label ? label_ : value_;
  if (alternative == label) {
    alternative_ = label_;
  } else if (alternative == stripped) {
    alternative_ = V;
  } else {
    foldInto(alternative_, alternative);
  }
  const std::string& A = alternative_;
  int rank = kUnmatched;
  if (q == L || q == V || (!A.empty() && q == A)) rank = 0;
  if (L.starts_with(q)) lower(&rank, 1);
  if (V.starts_with(q) || A.starts_with(q)) lower(&rank, 2);
  if (rank > 2) {
    key_.assign(field);
    key_.push_back(':');
    key_.append(value);
    const auto& t = aliases();
    if (auto it = t.find(key_); it != t.end()) {
      for (const auto& a : it->second) {
        if (a == q) {
          lower(&rank, 2);
        } else if (a.starts_with(q)) {
          lower(&rank, 3);
        } else if (q.size() >= 2 && a.find(q) != std::string::npos) {
          // Needs two bytes or more, so a single Latin letter doesn't hit inside an alias, while
          // one Chinese character, three bytes long, does.
          lower(&rank, 6);
        }
      }
    }
  }
  // Pinyin ranks are 2 or worse, so a rank of 2 or better needs none.
  if (rank > 2 && pinyin_) {
    if (auto segs = pinyinSegments(label); !segs->empty()) {
      if (auto m = matchPinyinSegments(*segs, q); m.matched) lower(&rank, m.rank);
    }
    if (!alternative.empty() && alternative != label) {
      if (auto segs = pinyinSegments(alternative); !segs->empty()) {
        if (auto m = matchPinyinSegments(*segs, q); m.matched) lower(&rank, m.rank);
      }
    }
  }
  if (rank > 5 &&
      (L.find(q) != std::string::npos || V.find(q) != std::string::npos || A.find(q) != std::string::npos)) {
    // Also improves a 6: for type:text, a typed "ex" lies inside the alias text, rank 6, but
    // inside the value text as well, which gives 5.
    rank = 5;
  }
  if (rank == kUnmatched) return {};
  return {rank, true};
}

searchMatch matchSearchCandidate(std::string_view field, std::string_view value, std::string_view label,
                                 std::string_view alternative, std::string_view typed) {
  return searchValueMatcher(typed).match(field, value, label, alternative);
}

// Needs equality after folding: fav ranks 2 in match() as an alias of favorite:favorite, yet isn't
// a commit unless one of the candidate's own texts is fav. Empty text, which match() accepts,
// never commits.
bool isExactCandidateCommit(std::string_view field, std::string_view value, std::string_view label,
                            std::string_view alternative, std::string_view typed) {
  const std::string q = foldSearchText(typed);
  if (q.empty()) return false;
  if (q == foldSearchText(strippedValue(field, value)) || q == foldSearchText(label)) return true;
  if (!alternative.empty() && q == foldSearchText(alternative)) return true;
  if (field == "favorite") {
    // These words commit whatever the label's language and whichever value the favorite candidate
    // has.
    for (const char* w : {"favorite", "favorites", "收藏", "已收藏"}) {
      if (q == foldSearchText(w)) return true;
    }
  }
  return false;
}

}  // namespace kivo::desktopui
