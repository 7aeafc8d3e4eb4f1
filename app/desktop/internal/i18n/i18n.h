// Translations of the desktop program's texts. Every text is written in
// Simplified Chinese in the code and looked up here by that exact text; the
// catalogue (catalogue.json, built into the program) holds its English,
// Japanese, Brazilian Portuguese, Russian and German forms, each keeping the
// source's formatting placeholders in order. A text the catalogue lacks is
// shown in Chinese; nothing fails.
//
// A process keeps only the languages it looks texts up in: each language's
// texts are read from the built-in document on their first lookup, never
// the whole catalogue (BuiltInCatalogue, for checking it, excepted).
//
// Thread-safety: each language is read once (thread-safe) and only read
// from afterwards.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kivo::i18n {

struct Language {
  std::string_view code;
  std::string_view name;  // the language's own name, never translated
};

// The six supported languages, in the chooser's order.
std::span<const Language> SupportedLanguages();

// The catalogue's text of `text` in `language`, or `text` itself. The view
// stays valid for the life of the program or of `text`.
std::string_view Translate(std::string_view language, std::string_view text);

// Translate as a string the caller may keep and hand on (`tr` of every
// frame): the catalogue's own text, or its key for a language it lacks;
// a text the catalogue lacks is kept once per thread on its first lookup
// and stays valid while that thread lives. A text looked up before
// allocates nothing.
const std::string& TranslateText(std::string_view language, std::string_view text);

// The interface language: the configured one when set (unchecked), else
// the first preferred language that is supported, else "en"; "zh-CN" when
// there are no preferred languages.
std::string ResolveLanguage(std::string_view configured, const std::vector<std::string>& preferred);

// The supported language a system language tag stands for ("zh_TW" gives
// "zh-CN", "pt-PT" gives "pt-BR").
std::optional<std::string_view> matchSupportedLanguage(std::string_view tag);

// The placeholders of a format text in order (%s, %d, %.0f, %.1f, %.2f,
// %g, %v, %%), for checking translations.
std::vector<std::string> Placeholders(std::string_view text);

// The parsed catalogue: source text -> (language code, text) pairs in the
// document's order. An entry holds five short pairs: a flat list of them
// weighs half of a hash map's buckets and nodes, and finding a code in it
// costs less than hashing one.
using CatalogueEntry = std::vector<std::pair<std::string, std::string>>;
using Catalogue = std::unordered_map<std::string, CatalogueEntry>;
const Catalogue& BuiltInCatalogue();
// Parses a catalogue document; the error text when it does not parse.
std::optional<Catalogue> ParseCatalogue(std::string_view json, std::string* error);

}  // namespace kivo::i18n
