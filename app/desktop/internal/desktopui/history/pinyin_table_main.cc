// pinyin_table_gen: writes the pinyin reading table (pinyin_table.h) as a
// C++ source file, from the Unihan readings file (bzip2-compressed, as
// Debian's unicode-data package installs it).
//
//   pinyin_table_gen <Unihan_Readings.txt.bz2> <out.cc>
//
// A character's readings are gathered from kMandarin (the most common
// reading first), kHanyuPinlu, kTGHZ2013, kXHC1983 and kHanyuPinyin, in
// that order, so heteronyms are all kept. Each is written in lower-case
// ASCII without tone marks: the text is decomposed (NFD), "u" with a
// diaeresis becomes "v" (lǜ gives lv) and every other mark is dropped (so
// ê is e and the syllabic ń, ḿ are n, m); a reading left with anything but
// a to z is skipped. Duplicates keep their first place.
//
// The output is written to a temporary file and renamed, so an interrupted
// run never leaves a half table for the next build to compile.
#include <bzlib.h>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kFields[] = {"kMandarin", "kHanyuPinlu", "kTGHZ2013", "kXHC1983", "kHanyuPinyin"};

bool ReadBz2(const char* path, std::string* out) {
  FILE* f = std::fopen(path, "rb");
  if (!f) {
    std::fprintf(stderr, "pinyin_table_gen: cannot open %s: %s\n", path, std::strerror(errno));
    return false;
  }
  int err = BZ_OK;
  BZFILE* bz = BZ2_bzReadOpen(&err, f, 0, 0, nullptr, 0);
  char buf[1 << 16];
  while (err == BZ_OK) {
    int n = BZ2_bzRead(&err, bz, buf, sizeof buf);
    if ((err == BZ_OK || err == BZ_STREAM_END) && n > 0) out->append(buf, static_cast<size_t>(n));
  }
  const bool ok = err == BZ_STREAM_END;
  BZ2_bzReadClose(&err, bz);
  std::fclose(f);
  if (!ok) std::fprintf(stderr, "pinyin_table_gen: %s is not a whole bzip2 stream\n", path);
  return ok;
}

// The toneless ASCII form of one reading, or empty when it has anything
// else in it.
std::string Toneless(std::string_view reading) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return {};
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(reading.data(), static_cast<int32_t>(reading.size())));
  icu::UnicodeString decomposed = nfd->normalize(text, status);
  if (U_FAILURE(status)) return {};
  std::string out;
  for (int32_t i = 0; i < decomposed.length(); i = decomposed.moveIndex32(i, 1)) {
    UChar32 c = decomposed.char32At(i);
    if (c == 0x0308 && !out.empty() && out.back() == 'u') {
      out.back() = 'v';
    } else if (u_charType(c) == U_NON_SPACING_MARK) {
      continue;
    } else if (c < 0x80 && std::isalpha(c)) {
      out.push_back(static_cast<char>(std::tolower(c)));
    } else {
      return {};
    }
  }
  return out;
}

// The readings of one field value: space-separated entries, each maybe
// with a location before ':' and a frequency in parentheses after it, the
// readings of an entry separated by ','.
std::vector<std::string> ReadingsOf(std::string_view value) {
  std::vector<std::string> out;
  size_t b = 0;
  while (b < value.size()) {
    size_t e = value.find(' ', b);
    if (e == std::string_view::npos) e = value.size();
    std::string_view entry = value.substr(b, e - b);
    b = e + 1;
    if (size_t colon = entry.rfind(':'); colon != std::string_view::npos) entry.remove_prefix(colon + 1);
    if (size_t paren = entry.find('('); paren != std::string_view::npos) entry = entry.substr(0, paren);
    size_t rb = 0;
    while (rb <= entry.size()) {
      size_t re = entry.find(',', rb);
      if (re == std::string_view::npos) re = entry.size();
      if (std::string t = Toneless(entry.substr(rb, re - rb)); !t.empty()) out.push_back(std::move(t));
      rb = re + 1;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pinyin_table_gen <Unihan_Readings.txt.bz2> <out.cc>\n");
    return 2;
  }
  std::string text;
  if (!ReadBz2(argv[1], &text)) return 1;

  // code point -> readings of each field, in kFields order
  std::map<uint32_t, std::vector<std::vector<std::string>>> byChar;
  size_t b = 0;
  while (b < text.size()) {
    size_t e = text.find('\n', b);
    if (e == std::string::npos) e = text.size();
    std::string_view line(text.data() + b, e - b);
    b = e + 1;
    if (!line.starts_with("U+")) continue;
    size_t t1 = line.find('\t'), t2 = t1 == std::string_view::npos ? t1 : line.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) continue;
    std::string_view field = line.substr(t1 + 1, t2 - t1 - 1);
    auto it = std::find(std::begin(kFields), std::end(kFields), field);
    if (it == std::end(kFields)) continue;
    uint32_t cp = static_cast<uint32_t>(std::strtoul(std::string(line.substr(2, t1 - 2)).c_str(), nullptr, 16));
    auto& fields = byChar[cp];
    fields.resize(std::size(kFields));
    fields[static_cast<size_t>(it - std::begin(kFields))] = ReadingsOf(line.substr(t2 + 1));
  }

  std::map<std::string, uint16_t> syllableIds;
  std::vector<std::pair<uint32_t, std::vector<std::string>>> chars;
  for (auto& [cp, fields] : byChar) {
    std::vector<std::string> readings;
    for (auto& f : fields) {
      for (auto& r : f) {
        if (std::find(readings.begin(), readings.end(), r) == readings.end()) readings.push_back(r);
      }
    }
    if (readings.empty()) continue;
    for (const auto& r : readings) syllableIds.emplace(r, 0);
    chars.emplace_back(cp, std::move(readings));
  }
  if (chars.empty() || syllableIds.size() > 65535) {
    std::fprintf(stderr, "pinyin_table_gen: %s holds no usable readings\n", argv[1]);
    return 1;
  }
  uint16_t next = 0;
  for (auto& [s, id] : syllableIds) id = next++;

  std::string tmp = std::string(argv[2]) + ".tmp";
  FILE* out = std::fopen(tmp.c_str(), "w");
  if (!out) {
    std::fprintf(stderr, "pinyin_table_gen: cannot write %s: %s\n", tmp.c_str(), std::strerror(errno));
    return 1;
  }
  std::fprintf(out, "// Generated by pinyin_table_gen from %s. Do not edit.\n", argv[1]);
  std::fprintf(out, "#include \"app/desktop/internal/desktopui/history/pinyin_table.h\"\n\n");
  std::fprintf(out, "namespace kivo::desktopui::pinyin_table {\n\n");
  std::fprintf(out, "const char kSyllableText[] =");
  size_t col = 0;
  for (const auto& [s, id] : syllableIds) {
    if (col % 12 == 0) std::fprintf(out, "\n    ");
    std::fprintf(out, "\"%s\\0\"", s.c_str());
    ++col;
  }
  std::fprintf(out, ";\n\nconst uint32_t kSyllableStart[] = {");
  uint32_t offset = 0;
  col = 0;
  for (const auto& [s, id] : syllableIds) {
    std::fprintf(out, "%s%u,", col++ % 16 == 0 ? "\n    " : " ", offset);
    offset += static_cast<uint32_t>(s.size() + 1);
  }
  std::fprintf(out, "\n};\nconst size_t kSyllableCount = %zu;\n\nconst uint32_t kChars[] = {", syllableIds.size());
  col = 0;
  for (const auto& [cp, readings] : chars) std::fprintf(out, "%s0x%X,", col++ % 12 == 0 ? "\n    " : " ", cp);
  std::fprintf(out, "\n};\nconst size_t kCharCount = %zu;\n\nconst uint32_t kFirst[] = {", chars.size());
  uint32_t first = 0;
  col = 0;
  for (const auto& [cp, readings] : chars) {
    std::fprintf(out, "%s%u,", col++ % 14 == 0 ? "\n    " : " ", first);
    first += static_cast<uint32_t>(readings.size());
  }
  std::fprintf(out, " %u,\n};\n\nconst uint16_t kReadings[] = {", first);
  col = 0;
  for (const auto& [cp, readings] : chars) {
    for (const auto& r : readings) std::fprintf(out, "%s%u,", col++ % 18 == 0 ? "\n    " : " ", syllableIds[r]);
  }
  std::fprintf(out, "\n};\n\n}  // namespace kivo::desktopui::pinyin_table\n");
  const bool written = std::fflush(out) == 0 && !std::ferror(out);
  if (std::fclose(out) != 0 || !written || std::rename(tmp.c_str(), argv[2]) != 0) {
    std::fprintf(stderr, "pinyin_table_gen: cannot write %s\n", argv[2]);
    std::remove(tmp.c_str());
    return 1;
  }
  return 0;
}
