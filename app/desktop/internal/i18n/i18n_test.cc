#include "app/desktop/internal/i18n/i18n.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

namespace kivo::i18n {
extern const std::string_view kCatalogueJson;
namespace {

TEST(Translate, LooksUpBySourceAndFallsBackToIt) {
  EXPECT_EQ(Translate("de", "工作区"), "Arbeitsbereich");
  EXPECT_EQ(Translate("ja", "工作区"), "ワークスペース");
  EXPECT_EQ(Translate("zh-CN", "工作区"), "工作区");
  EXPECT_EQ(Translate("fr", "工作区"), "工作区");
  EXPECT_EQ(Translate("ru", "已选择 %d 项"), "Выбрано: %d");
  for (const Language& l : SupportedLanguages()) EXPECT_EQ(Translate(l.code, "不在目录里"), "不在目录里");
}

// The kept form gives the same texts, and the same string on every call:
// a caller may hold two at once, even of texts the catalogue lacks.
TEST(TranslateText, SameTextsAsTranslateInStringsThatStay) {
  struct Case {
    const char* language;
    const char* text;
  } cases[] = {{"de", "工作区"}, {"ja", "工作区"}, {"zh-CN", "工作区"}, {"fr", "工作区"},
               {"ru", "已选择 %d 项"}, {"de", "不在目录里"}, {"en", "也不在目录里，而且比缓冲区更长的一段文字"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.language) + " " + c.text);
    const std::string& first = TranslateText(c.language, c.text);
    EXPECT_EQ(first, Translate(c.language, c.text));
    EXPECT_EQ(&TranslateText(c.language, c.text), &first);
  }
  const std::string& a = TranslateText("en", "目录外甲");
  const std::string& b = TranslateText("en", "目录外乙");
  EXPECT_EQ(a, "目录外甲");
  EXPECT_EQ(b, "目录外乙");
}

TEST(ResolveLanguage, SettingThenPreferredThenDefaults) {
  EXPECT_EQ(ResolveLanguage("", {}), "zh-CN");
  EXPECT_EQ(ResolveLanguage("", {"fr-FR", "de-AT"}), "de");
  EXPECT_EQ(ResolveLanguage("", {"fr-FR"}), "en");
  EXPECT_EQ(ResolveLanguage("ja", {"de-DE", "en"}), "ja");
  EXPECT_EQ(ResolveLanguage("xx-hand-edited", {"de"}), "xx-hand-edited");
}

TEST(MatchSupportedLanguage, PrimarySubtagDecides) {
  struct Case {
    const char* tag;
    const char* want;  // nullptr: nothing found
  };
  const Case cases[] = {
      {"zh-TW", "zh-CN"}, {"zh_Hant", "zh-CN"}, {"ZH", "zh-CN"}, {"pt-PT", "pt-BR"},
      {"  PT_br  ", "pt-BR"}, {"en_GB", "en"}, {"ru-RU", "ru"}, {"de", "de"},
      {"ja_JP.UTF-8", "ja"}, {"fr-FR", nullptr}, {"", nullptr}, {" \t ", nullptr}, {"-", nullptr},
  };
  for (const Case& c : cases) {
    auto got = matchSupportedLanguage(c.tag);
    if (c.want) {
      ASSERT_TRUE(got) << c.tag;
      EXPECT_EQ(*got, c.want) << c.tag;
    } else {
      EXPECT_FALSE(got) << c.tag;
    }
  }
}

TEST(Placeholders, FindsEveryFormInOrder) {
  EXPECT_EQ(Placeholders("已发送到 %s（%.1f MB）"), (std::vector<std::string>{"%s", "%.1f"}));
  EXPECT_EQ(Placeholders("%d%% %v %g %.0f %.2f"),
            (std::vector<std::string>{"%d", "%%", "%v", "%g", "%.0f", "%.2f"}));
  EXPECT_TRUE(Placeholders("100 percent").empty());
  EXPECT_EQ(Placeholders("for %2$s via %1$s"), (std::vector<std::string>{"%s", "%s"})) << "positional forms";
}

// Every entry has all five languages, none empty, each keeping the
// source's placeholders in the same order; the document on disk is the one
// built into the program.
TEST(Catalogue, EveryEntryIsCompleteAndKeepsPlaceholders) {
  const Catalogue& c = BuiltInCatalogue();
  ASSERT_FALSE(c.empty());
  const std::set<std::string> codes{"en", "ja", "pt-BR", "ru", "de"};
  for (const auto& [source, entry] : c) {
    std::set<std::string> have;
    for (const auto& [code, text] : entry) {
      have.insert(code);
      EXPECT_FALSE(text.empty()) << source << " " << code;
      EXPECT_EQ(Placeholders(text), Placeholders(source)) << source << " " << code << ": " << text;
    }
    EXPECT_EQ(have, codes) << source;
  }
  std::ifstream f(KIVO_CATALOGUE_PATH);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string error;
  auto disk = ParseCatalogue(ss.str(), &error);
  ASSERT_TRUE(disk) << error;
  EXPECT_EQ(*disk, c);
  // The built-in document's pages were given back after its parse: read
  // again, it is the same text.
  EXPECT_EQ(kCatalogueJson, ss.str());
}

// A language read on its own gives exactly the catalogue's texts, and the
// source text where it has none; zh-CN, the source language, and a
// language the catalogue lacks give the source text, as the catalogue's
// own copy for a text it holds.
TEST(Catalogue, EachLanguageReadOnItsOwnGivesTheCataloguesTexts) {
  const Catalogue& c = BuiltInCatalogue();
  for (const char* code : {"en", "ja", "pt-BR", "ru", "de"}) {
    for (const auto& [source, entry] : c) {
      const auto it = std::find_if(entry.begin(), entry.end(), [&](const auto& t) { return t.first == code; });
      ASSERT_NE(it, entry.end()) << code << " " << source;
      const std::string& want = it->second;
      EXPECT_EQ(Translate(code, source), want) << code << " " << source;
      EXPECT_EQ(TranslateText(code, source), want) << code << " " << source;
    }
  }
  for (const char* code : {"zh-CN", "fr", ""}) {
    for (const auto& [source, entry] : c) {
      EXPECT_EQ(Translate(code, source), source) << code;
      const std::string& kept = TranslateText(code, source);
      EXPECT_EQ(kept, source) << code;
      EXPECT_EQ(&kept, &TranslateText("zh-CN", source)) << "one copy of the source text";
    }
  }
  EXPECT_EQ(Translate("en", "不在目录里的文字"), "不在目录里的文字");
  EXPECT_EQ(TranslateText("en", "不在目录里的文字"), "不在目录里的文字");
}

TEST(Catalogue, MalformedDocumentsAreRefused) {
  std::string error;
  EXPECT_FALSE(ParseCatalogue("{", &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(ParseCatalogue("[]", &error));
  EXPECT_FALSE(ParseCatalogue(R"({"a": "b"})", &error));
  EXPECT_FALSE(ParseCatalogue(R"({"a": {"en": 1}})", &error));
  EXPECT_TRUE(ParseCatalogue(R"({"a": {"en": "A"}})", &error));
}

}  // namespace
}  // namespace kivo::i18n
