#include "app/desktop/internal/i18n/i18n.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_set>

#include <sys/mman.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/jsonutil/jsonutil.h"

namespace kivo::i18n {

extern const std::string_view kCatalogueJson;

namespace {

constexpr Language kLanguages[] = {
    {"zh-CN", "简体中文"}, {"en", "English"},  {"ja", "日本語"},
    {"pt-BR", "Português (Brasil)"}, {"ru", "Русский"}, {"de", "Deutsch"},
};

std::string_view Primary(std::string_view tag) { return tag.substr(0, tag.find('-')); }

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Gives back the resident pages wholly inside `text`, a part of the
// program's read-only data read only once for each language a process
// shows: they are the file's own bytes, so a later read (another
// language's first lookup) maps them in again unchanged.
void ReleasePages(std::string_view text) {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<uintptr_t>(text.data());
  const uintptr_t begin = (start + page - 1) & ~(page - 1), end = (start + text.size()) & ~(page - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

using Json = nlohmann::json;

// Reads a catalogue document straight into what one lookup needs, without
// building the document: the texts of one language (source text -> text,
// the empty ones left out), or with no language the source texts alone.
// Anything but an object of objects of strings stops it.
class Reader final : public nlohmann::json_sax<Json> {
 public:
  Reader(std::string_view language, std::unordered_map<std::string, std::string>* texts,
         std::unordered_set<std::string>* sources)
      : language_(language), texts_(texts), sources_(sources) {}

  bool start_object(std::size_t) override { return ++depth_ <= 2; }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      if (sources_) sources_->insert(k);
      source_ = std::move(k);
    } else {
      wanted_ = texts_ && k == language_;
    }
    return true;
  }
  bool string(string_t& v) override {
    if (depth_ != 2) return false;
    if (wanted_ && !v.empty()) texts_->insert_or_assign(source_, std::move(v));
    return true;
  }
  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return false; }
  bool number_unsigned(number_unsigned_t) override { return false; }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool binary(binary_t&) override { return false; }
  bool start_array(std::size_t) override { return false; }
  bool end_array() override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  const std::string_view language_;
  std::unordered_map<std::string, std::string>* const texts_;
  std::unordered_set<std::string>* const sources_;
  int depth_ = 0;
  std::string source_;
  bool wanted_ = false;
};

void read(std::string_view language, std::unordered_map<std::string, std::string>* texts,
          std::unordered_set<std::string>* sources) {
  Reader r(language, texts, sources);
  if (!Json::sax_parse(kCatalogueJson.begin(), kCatalogueJson.end(), &r)) {
    std::fprintf(stderr, "i18n: the built-in catalogue does not parse\n");
    std::abort();
  }
  // What was wanted is kept; the document's 0.8 MB would stay resident.
  ReleasePages(kCatalogueJson);
}

using Texts = std::unordered_map<std::string, std::string>;

// The texts of a supported language, read on its first lookup: a process
// keeps the languages it shows, never the whole catalogue. nullptr for a
// language the catalogue does not hold.
const Texts* textsOf(std::string_view language) {
  static std::once_flag once[std::size(kLanguages)];
  static const Texts* texts[std::size(kLanguages)] = {};
  for (size_t i = 0; i < std::size(kLanguages); ++i) {
    if (kLanguages[i].code != language) continue;
    std::call_once(once[i], [i] {
      auto* t = new Texts();  // lives as long as the process
      read(kLanguages[i].code, t, nullptr);
      texts[i] = t;
    });
    return texts[i];
  }
  return nullptr;
}

// Every source text of the catalogue, read on the first lookup of one in a
// language that has no text for it.
const std::unordered_set<std::string>& sources() {
  static const auto* all = [] {
    auto* s = new std::unordered_set<std::string>();  // lives as long as the process
    read({}, nullptr, s);
    return s;
  }();
  return *all;
}

}  // namespace

std::span<const Language> SupportedLanguages() { return kLanguages; }

std::optional<Catalogue> ParseCatalogue(std::string_view json, std::string* error) {
  auto doc = jsonutil::ParseStrict(json);
  if (!doc) {
    if (error) *error = doc.error().message();
    return std::nullopt;
  }
  if (!doc->is_object()) {
    if (error) *error = "the catalogue is not a JSON object";
    return std::nullopt;
  }
  Catalogue c;
  c.reserve(doc->size());
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    if (!it.value().is_object()) {
      if (error) *error = "entry " + it.key() + " is not an object";
      return std::nullopt;
    }
    CatalogueEntry& entry = c[it.key()];
    entry.reserve(it.value().size());
    for (auto t = it.value().begin(); t != it.value().end(); ++t) {
      if (!t.value().is_string()) {
        if (error) *error = "entry " + it.key() + ": " + t.key() + " is not a string";
        return std::nullopt;
      }
      entry.emplace_back(t.key(), t.value().get<std::string>());
    }
  }
  return c;
}

const Catalogue& BuiltInCatalogue() {
  static const Catalogue* catalogue = [] {
    std::string error;
    auto c = ParseCatalogue(kCatalogueJson, &error);
    if (!c) {
      std::fprintf(stderr, "i18n: the built-in catalogue does not parse: %s\n", error.c_str());
      std::abort();
    }
    // Its 0.8 MB would stay resident otherwise.
    ReleasePages(kCatalogueJson);
    return new Catalogue(std::move(*c));
  }();
  return *catalogue;
}

std::string_view Translate(std::string_view language, std::string_view text) {
  const Texts* texts = textsOf(language);
  if (!texts) return text;
  // Keys are std::string; a heterogeneous find would need a transparent
  // hash, so look up through a thread-local buffer that keeps its capacity
  // and allocates only for a longer text.
  thread_local std::string key;
  key.assign(text);
  auto it = texts->find(key);
  if (it == texts->end()) return text;
  return it->second;
}

const std::string& TranslateText(std::string_view language, std::string_view text) {
  // The same reused lookup buffer as Translate: no allocation once it has
  // grown to the longest text.
  thread_local std::string key;
  key.assign(text);
  if (const Texts* texts = textsOf(language)) {
    if (auto it = texts->find(key); it != texts->end()) return it->second;
  }
  // The source text itself: the catalogue's own copy when it holds one.
  const auto& all = sources();
  if (auto it = all.find(key); it != all.end()) return *it;
  // Texts passed to tr are the program's own literals, so this set stays
  // as small as the set of texts the catalogue lacks.
  thread_local std::unordered_set<std::string> unknown;
  if (auto u = unknown.find(key); u != unknown.end()) return *u;
  return *unknown.insert(key).first;
}

std::optional<std::string_view> matchSupportedLanguage(std::string_view tag) {
  while (!tag.empty() && std::isspace(static_cast<unsigned char>(tag.front()))) tag.remove_prefix(1);
  while (!tag.empty() && std::isspace(static_cast<unsigned char>(tag.back()))) tag.remove_suffix(1);
  std::string norm(tag);
  for (char& ch : norm) {
    if (ch == '_') ch = '-';
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  if (norm.empty()) return std::nullopt;
  std::string_view primary = Primary(norm);
  for (const Language& l : kLanguages) {
    if (EqualFold(Primary(l.code), primary)) return l.code;
  }
  return std::nullopt;
}

std::string ResolveLanguage(std::string_view configured, const std::vector<std::string>& preferred) {
  if (!configured.empty()) return std::string(configured);
  if (preferred.empty()) return "zh-CN";
  for (const std::string& p : preferred) {
    if (auto code = matchSupportedLanguage(p)) return std::string(*code);
  }
  return "en";
}

std::vector<std::string> Placeholders(std::string_view text) {
  static constexpr std::string_view kForms[] = {"%%", "%.0f", "%.1f", "%.2f", "%s", "%d", "%g", "%v"};
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    // A positional "%N$s" (or "%N$d") is the same placeholder as "%s": a
    // translation may take the arguments in another order.
    if (i + 3 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9' && text[i + 2] == '$' &&
        (text[i + 3] == 's' || text[i + 3] == 'd')) {
      out.push_back(text[i + 3] == 's' ? "%s" : "%d");
      i += 3;
      continue;
    }
    for (std::string_view f : kForms) {
      if (text.substr(i, f.size()) == f) {
        out.emplace_back(f);
        i += f.size() - 1;
        break;
      }
    }
  }
  return out;
}

}  // namespace kivo::i18n
