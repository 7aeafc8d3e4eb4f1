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

// An entry's non-empty text in `language`.
const std::string* Of(const CatalogueEntry& entry, std::string_view language) {
  for (const auto& [code, text] : entry) {
    if (code == language) return text.empty() ? nullptr : &text;
  }
  return nullptr;
}

// Gives back the resident pages wholly inside `text`, a part of the
// program's read-only data that is never read again: they are the file's
// own bytes, so a later read would map them in again unchanged.
void ReleasePages(std::string_view text) {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<uintptr_t>(text.data());
  const uintptr_t begin = (start + page - 1) & ~(page - 1), end = (start + text.size()) & ~(page - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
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
    // The document is read this once; its 0.8 MB stay resident otherwise.
    ReleasePages(kCatalogueJson);
    return new Catalogue(std::move(*c));
  }();
  return *catalogue;
}

std::string_view Translate(std::string_view language, std::string_view text) {
  const Catalogue& c = BuiltInCatalogue();
  // Keys are std::string; a heterogeneous find would need a transparent
  // hash on the nested maps too, so look up through a thread-local buffer
  // that keeps its capacity and allocates only for a longer text.
  thread_local std::string key;
  key.assign(text);
  auto it = c.find(key);
  if (it == c.end()) return text;
  const std::string* t = Of(it->second, language);
  if (!t) return text;
  return *t;
}

const std::string& TranslateText(std::string_view language, std::string_view text) {
  const Catalogue& c = BuiltInCatalogue();
  // The same reused lookup buffer as Translate: no allocation once it has
  // grown to the longest text.
  thread_local std::string key;
  key.assign(text);
  auto it = c.find(key);
  if (it == c.end()) {
    // Texts passed to tr are the program's own literals, so this set
    // stays as small as the set of untranslated texts.
    thread_local std::unordered_set<std::string> unknown;
    if (auto u = unknown.find(key); u != unknown.end()) return *u;
    return *unknown.insert(key).first;
  }
  const std::string* t = Of(it->second, language);
  return t ? *t : it->first;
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
