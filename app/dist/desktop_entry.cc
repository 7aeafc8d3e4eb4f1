#include "app/dist/desktop_entry.h"

#include <array>
#include <string>

#include <fmt/format.h>

#include "app/desktop/internal/i18n/i18n.h"

namespace kivo::dist {
namespace {

// The catalogue's source texts (Simplified Chinese) the entry shows.
constexpr std::string_view kGenericName = "跨设备剪贴板同步";
constexpr std::string_view kComment = "让剪贴板在你的设备之间保持同步。";
constexpr std::array<std::string_view, 4> kKeywords = {"剪贴板", "同步", "历史", "设备"};

constexpr std::string_view kSourceLanguage = "zh-CN";

// The locale suffix of a catalogue language: "pt-BR" is "pt_BR".
std::string Locale(std::string_view language) {
  std::string out(language);
  for (char& c : out) {
    if (c == '-') c = '_';
  }
  return out;
}

// The text of `source` in `language`. The entry never shows a text the
// catalogue lacks (that would be the Chinese source under another
// language's key), and a value holds no character that ends or splits it:
// a line break would start a key of its own, a ';' splits a list, and the
// entry's escapes begin with a backslash.
base::Result<std::string> Text(std::string_view language, std::string_view source, bool list_item) {
  std::string_view text = language == kSourceLanguage ? source : i18n::Translate(language, source);
  if (language != kSourceLanguage && text == source) {
    return base::Fail(base::Error::New(fmt::format("the catalogue has no {} text for \"{}\"", language, source)));
  }
  for (unsigned char c : text) {
    if (c < 0x20 || c == '\\' || (list_item && c == ';')) {
      return base::Fail(base::Error::New(fmt::format("\"{}\" cannot be a desktop entry value", text)));
    }
  }
  return std::string(text);
}

// One key in every language: the English value first, unsuffixed, then
// each other language under its locale.
base::Status Localised(std::string& out, std::string_view key, std::string_view source) {
  auto english = Text("en", source, false);
  if (!english) return base::Fail(english.error());
  out += std::string(key) + "=" + *english + "\n";
  for (const i18n::Language& l : i18n::SupportedLanguages()) {
    if (l.code == "en") continue;
    auto text = Text(l.code, source, false);
    if (!text) return base::Fail(text.error());
    out += std::string(key) + "[" + Locale(l.code) + "]=" + *text + "\n";
  }
  return {};
}

base::Result<std::string> Keywords(std::string_view language) {
  std::string out;
  for (std::string_view k : kKeywords) {
    auto text = Text(language, k, true);
    if (!text) return base::Fail(text.error());
    out += *text + ";";
  }
  return out;
}

}  // namespace

base::Result<std::string> DesktopEntry(std::string_view exec) {
  if (exec.empty()) return base::Fail(base::Error::New("a desktop entry needs a command"));
  for (unsigned char c : exec) {
    if (c <= 0x20 || c == '\\' || c == '"' || c == '%') {
      return base::Fail(base::Error::New(fmt::format("\"{}\" cannot be an Exec command unquoted", exec)));
    }
  }
  std::string out = "[Desktop Entry]\nType=Application\nVersion=1.4\nName=Kivo\n";
  if (auto st = Localised(out, "GenericName", kGenericName); !st) return base::Fail(st.error());
  if (auto st = Localised(out, "Comment", kComment); !st) return base::Fail(st.error());
  auto english = Keywords("en");
  if (!english) return base::Fail(english.error());
  out += "Keywords=" + *english + "\n";
  for (const i18n::Language& l : i18n::SupportedLanguages()) {
    if (l.code == "en") continue;
    auto words = Keywords(l.code);
    if (!words) return base::Fail(words.error());
    out += "Keywords[" + Locale(l.code) + "]=" + *words + "\n";
  }
  out += "Exec=" + std::string(exec) + "\n";
  out += "Icon=" + std::string(kAppId) + "\n";
  out += "Terminal=false\nCategories=Utility;\n";
  out += "StartupWMClass=" + std::string(kWindowClass) + "\n";
  return out;
}

}  // namespace kivo::dist
