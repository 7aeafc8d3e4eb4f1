/*
 * Checks the installed files mostly by taking them back to their sources. The desktop entry is
 * parsed into keys and held against the translation catalogue, and the PNG and SVG icons are
 * turned into pixels and held against the program's picture. The manual pages are built from
 * canned help texts, so no program is started, and are checked both as a list of parts and as roff
 * text. Input of the wrong shape is fed in as well and must give an error, since a refusal is what
 * stops the build.
 */
#include <librsvg/rsvg.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/desktop/internal/i18n/i18n.h"
#include "app/desktop/internal/trayicon/trayicon.h"
#include "app/dist/completions.h"
#include "app/dist/desktop_entry.h"
#include "app/dist/icons.h"
#include "app/dist/manpage.h"

namespace kivo::dist {
namespace {

// The entry's lines as key -> value, the group line under "".
std::map<std::string, std::string> Keys(const std::string& entry) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos < entry.size()) {
    const size_t end = entry.find('\n', pos);
    const std::string line = entry.substr(pos, end - pos);
    // Needs a newline after the last line: without one, end is npos and end + 1 wraps to 0, which
    // would start the loop over. The test asserts the final newline before it calls this.
    pos = end + 1;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      // Lines without '=' are gathered under one key, so a stray line makes the comparison with
      // the group line fail.
      out[""] += line;
    } else {
      // Checked before the assignment, which would silently replace the first value.
      EXPECT_FALSE(out.contains(line.substr(0, eq))) << "a key twice: " << line;
      out[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return out;
}

// The catalogue's own text of `source` in `code` (its document, not the
// lookup the entry is made with); the source itself for Chinese.
std::string CatalogueText(const std::string& code, const std::string& source) {
  if (code == "zh-CN") return source;
  const auto& entry = i18n::BuiltInCatalogue().at(source);
  for (const auto& [c, text] : entry) {
    if (c == code) return text;
  }
  ADD_FAILURE() << "no " << code << " text for " << source;
  return {};
}

TEST(DesktopEntry, SpeaksEveryLanguageOfTheCatalogue) {
  auto entry = DesktopEntry("kivo-desktop");
  ASSERT_TRUE(entry) << entry.error().Text();
  ASSERT_TRUE(entry->starts_with("[Desktop Entry]\n"));
  ASSERT_TRUE(entry->ends_with("\n"));
  auto keys = Keys(*entry);
  EXPECT_EQ(keys[""], "[Desktop Entry]");
  EXPECT_EQ(keys["Type"], "Application");
  EXPECT_EQ(keys["Name"], "Kivo");
  EXPECT_EQ(keys["Exec"], "kivo-desktop");
  EXPECT_EQ(keys["Icon"], "app.kivoria.desktop");
  EXPECT_EQ(keys["StartupWMClass"], "kivo-desktop");
  EXPECT_EQ(keys["Categories"], "Utility;");
  EXPECT_EQ(keys["Terminal"], "false");
  const std::vector<std::string> keywords = {"剪贴板", "同步", "历史", "设备"};
  for (const i18n::Language& l : i18n::SupportedLanguages()) {
    const std::string code(l.code);
    // For pt-BR this builds [pt-BR] and the loop turns it into [pt_BR]; English has no suffix, as
    // its values are the unlocalised ones.
    std::string suffix = code == "en" ? "" : "[" + code + "]";
    for (char& c : suffix) {
      if (c == '-') c = '_';
    }
    SCOPED_TRACE(code);
    EXPECT_EQ(keys["GenericName" + suffix], CatalogueText(code, "跨设备剪贴板同步"));
    EXPECT_EQ(keys["Comment" + suffix], CatalogueText(code, "让剪贴板在你的设备之间保持同步。"));
    std::string words;
    // The list ends with a ';' too, so the separator follows the last word as well.
    for (const auto& k : keywords) words += CatalogueText(code, k) + ";";
    EXPECT_EQ(keys["Keywords" + suffix], words);
  }
  // A literal, so that the loop's comparison with the catalogue is not the only evidence; the next
  // line likewise spells out a locale suffix by hand.
  EXPECT_EQ(keys["GenericName"], "Clipboard sync across your devices");
  EXPECT_EQ(keys["Comment[pt_BR]"], CatalogueText("pt-BR", "让剪贴板在你的设备之间保持同步。"));
  // Six languages of three keys, the group line and the eight plain keys.
  EXPECT_EQ(keys.size(), 1u + 8u + 6u * 3u);
}

// Apart from the empty one, each command holds a character that DesktopEntry rejects. With the
// newline accepted, Hidden=true would become a key of its own.
TEST(DesktopEntry, RefusesAnExecTheEntryWouldMisread) {
  for (const char* exec : {"kivo desktop", "/opt/a\\b/kivo-desktop", "kivo-desktop %u", "\"kivo-desktop\"", "",
                           "kivo-desktop\nHidden=true"}) {
    SCOPED_TRACE(exec);
    EXPECT_FALSE(DesktopEntry(exec));
  }
  EXPECT_TRUE(DesktopEntry("/usr/bin/kivo-desktop"));
}

trayicon::Pixels Picture() {
  auto px = trayicon::DecodePng(trayicon::BuiltInPicture(trayicon::kProgramPicture));
  // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
  // returns one; a failed decode yields an empty picture.
  EXPECT_TRUE(px);
  return px ? *px : trayicon::Pixels{};
}

// The pixel of `p` at (x, y) as r, g, b, a; every transparent pixel reads
// as transparent black.
std::array<int, 4> At(const trayicon::Pixels& p, int x, int y) {
  // Rows are stored one after another, four bytes a pixel: in a picture 64 wide, (1, 2) starts at
  // byte (2 * 64 + 1) * 4 = 516.
  const uint8_t* q = &p.rgba[(size_t(y) * p.width + x) * 4];
  if (q[3] == 0) return {0, 0, 0, 0};
  return {q[0], q[1], q[2], q[3]};
}

TEST(Icons, EachSizeIsTheProgramsPictureCellForCell) {
  const trayicon::Pixels picture = Picture();
  ASSERT_EQ(picture.width, 64);
  const std::vector<int> sizes(IconSizes().begin(), IconSizes().end());
  EXPECT_EQ(sizes, (std::vector<int>{16, 32, 48, 64, 128, 256, 512}));
  for (int side : sizes) {
    SCOPED_TRACE(side);
    auto png = IconPng(side);
    ASSERT_TRUE(png) << png.error().Text();
    auto px = trayicon::DecodePng(*png);
    ASSERT_TRUE(px);
    ASSERT_EQ(px->width, side);
    ASSERT_EQ(px->height, side);
    int differ = 0, opaque = 0;
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x) {
        // Integer division finds the source pixel: at side 128, x = 5 reads column 2, and at side
        // 16, x = 3 reads column 12.
        const auto want = At(picture, x * 64 / side, y * 64 / side);
        // Differences are counted and checked once, since an expectation for each pixel could
        // print 262144 failures at side 512.
        differ += At(*px, x, y) != want;
        opaque += want[3] != 0;
      }
    }
    EXPECT_EQ(differ, 0);
    // Guards against a blank picture, which would match a blank icon in every pixel. At side 16
    // more than 64 pixels must be visible.
    EXPECT_GT(opaque, side * side / 4) << "the cat fills much of the square";
  }
  // Compares the encoded bytes, where the loop above compares only decoded pixels.
  EXPECT_EQ(*IconPng(64), std::string(trayicon::BuiltInPicture(trayicon::kProgramPicture)))
      << "at its own size the icon is the picture's PNG";
}

// 0 and -16 divide evenly by 16, so a remainder check alone would let them pass; the other sizes
// here leave a remainder.
TEST(Icons, RefusesASizeThatSplitsCells) {
  for (int side : {0, -16, 8, 22, 24, 100}) {
    SCOPED_TRACE(side);
    EXPECT_FALSE(IconPng(side));
  }
}

// The scalable icon, drawn by librsvg (the renderer desktops use for
// hicolor's SVGs) at 64 pixels, is the picture.
TEST(Icons, TheScalableIconDrawsThePicture) {
  auto svg = IconSvg();
  ASSERT_TRUE(svg) << svg.error().Text();
  GError* err = nullptr;
  RsvgHandle* h = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg->data()), svg->size(), &err);
  ASSERT_NE(h, nullptr) << (err ? err->message : "");
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 64, 64);
  cairo_t* cr = cairo_create(s);
  RsvgRectangle viewport{0, 0, 64, 64};
  ASSERT_TRUE(rsvg_handle_render_document(h, cr, &viewport, &err)) << (err ? err->message : "");
  // Cairo may still hold pending drawing, so the surface is flushed before its memory is read
  // directly.
  cairo_surface_flush(s);
  const trayicon::Pixels picture = Picture();
  const unsigned char* data = cairo_image_surface_get_data(s);
  // A row may be padded beyond 64 * 4 bytes, so rows are found by the stride and not by the width.
  const int stride = cairo_image_surface_get_stride(s);
  int differ = 0;
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      // Cairo's ARGB32 is premultiplied, one native-endian word a pixel.
      const uint32_t w = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
      const int a = int(w >> 24);
      std::array<int, 4> got{0, 0, 0, 0};
      // Undoes the premultiplication, and skips alpha 0, which would divide by zero and which At
      // also reads as transparent black.
      if (a != 0) got = {int((w >> 16) & 255) * 255 / a, int((w >> 8) & 255) * 255 / a, int(w & 255) * 255 / a, a};
      const auto want = At(picture, x, y);
      // Allows one step of rounding in each channel: 128 at alpha 128 is stored as 64 and comes
      // back as 64 * 255 / 128 = 127.
      for (int c = 0; c < 4; ++c) differ += std::abs(got[c] - want[c]) > 1;
    }
  }
  EXPECT_EQ(differ, 0);
  cairo_destroy(cr);
  cairo_surface_destroy(s);
  g_object_unref(h);
}

// A runner of canned help texts: args joined by spaces -> output.
HelpRunner Canned(std::map<std::string, HelpOutput> texts) {
  // The map moves into the closure, so the runner owns its texts and can outlive this call. The
  // arguments {"help", "init"} look up "help init".
  return [texts = std::move(texts)](const std::vector<std::string>& args) -> base::Result<HelpOutput> {
    std::string key;
    for (const auto& a : args) key += (key.empty() ? "" : " ") + a;
    auto it = texts.find(key);
    // Arguments without a text are an error and not an empty help, just as Run fails when a
    // program cannot be started.
    if (it == texts.end()) return base::Fail(base::Error::New("no text for " + key));
    return it->second;
  };
}

// Holds what the parser must tell apart: a command with an alias (send, s), and indented lines
// under Global Flags and Examples that are not commands.
constexpr const char* kTopHelp =
    "kivo - peer-to-peer clipboard sync for your devices\n\n"
    "Usage:\n  kivo [global flags] <command> [flags]\n\n"
    "Getting Started:\n  init            Initialize a profile\n  send, s         Send text\n\n"
    "Global Flags:\n  -p, --profile NAME   Use a named profile\n\n"
    "Examples:\n  kivo init                          Initialize default profile\n\n"
    "Run `kivo <command> --help` for details.\n";

TEST(ManPage, TheCommandLinePageHoldsEachListedCommandsHelp) {
  auto page = CliPage(Canned({{"help", {0, kTopHelp}},
                              {"help init", {0, "Usage:\n  kivo init [--fresh]\n"}},
                              {"help send", {0, "Usage:\n  kivo send [TEXT]\n.dot line\nback\\slash\n"}},
                              {"help exit-codes", {0, "Exit codes:\n  0   Done\n"}}}),
                      "2.4.0");
  ASSERT_TRUE(page) << page.error().Text();
  // The summary is what follows "kivo - " on the first line, and the synopsis is the usage line
  // without the program's name.
  EXPECT_EQ(page->summary, "peer-to-peer clipboard sync for your devices");
  EXPECT_EQ(page->synopsis, "[global flags] <command> [flags]");
  std::vector<std::string> headings;
  // Two spaces mark a subsection, so one flat list shows the nesting too. The alias of send is
  // gone from its heading, and the flags and examples add no headings.
  for (const auto& p : page->parts) headings.push_back((p.subsection ? "  " : "") + p.heading);
  EXPECT_EQ(headings, (std::vector<std::string>{"Description", "Commands", "  init", "  send", "Exit status"}));
  // In roff the section headings are in capitals (Exit status becomes EXIT STATUS) while a
  // command's subsection keeps its own spelling.
  const std::string roff = Roff(*page);
  EXPECT_TRUE(roff.starts_with(".TH KIVO 1 \"\" \"kivo 2.4.0\" \"User Commands\"\n"
                               ".SH NAME\nkivo \\- peer\\-to\\-peer clipboard sync for your devices\n"
                               ".SH SYNOPSIS\n.B kivo\n[global flags] <command> [flags]\n.SH DESCRIPTION\n.nf\n"))
      << roff;
  // Each help text verbatim in a no-fill block; a line that roff would
  // read as a request, and its escape character, are shown as printed.
  EXPECT_NE(roff.find(".SS send\n.nf\nUsage:\n  kivo send [TEXT]\n\\&.dot line\nback\\eslash\n.fi\n"),
            std::string::npos)
      << roff;
  EXPECT_NE(roff.find(".SH EXIT STATUS\n.nf\nExit codes:\n  0   Done\n.fi\n"), std::string::npos) << roff;
  // The page ends by pointing to the other two programs' pages and not to itself.
  EXPECT_TRUE(roff.ends_with(".SH \"SEE ALSO\"\n.BR kivod (1),\n.BR kivo\\-desktop (1)\n")) << roff;
}

TEST(ManPage, AHelpTextThatIsMissingOrChangedShapeFailsTheBuild) {
  const std::map<std::string, HelpOutput> good = {{"help", {0, kTopHelp}},
                                                  {"help init", {0, "init\n"}},
                                                  {"help send", {0, "send\n"}},
                                                  {"help exit-codes", {0, "codes\n"}}};
  // The unchanged set must pass first, so that each refusal below can be put down to the one text
  // replaced.
  ASSERT_TRUE(CliPage(Canned(good), "1"));
  struct Case {
    const char* name;
    std::string key;
    HelpOutput replaced;
  } cases[] = {
      {"a listed command without help", "help send", {0, ""}},
      {"a help that fails", "help init", {2, "unknown command\n"}},
      {"no name line", "help", {0, "Usage:\n  kivo [flags]\n"}},
      {"no command groups", "help", {0, "kivo - x\n\nUsage:\n  kivo <command>\n\nGlobal Flags:\n  -h   help\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps one replacement from leaking into the next.
    auto texts = good;
    texts[c.key] = c.replaced;
    EXPECT_FALSE(CliPage(Canned(texts), "1"));
  }
  auto missing = good;
  // Here the runner itself fails, unlike the cases above, where it returns an unusable text or
  // exit code.
  missing.erase("help exit-codes");
  EXPECT_FALSE(CliPage(Canned(missing), "1"));
}

// The service's help is one usage line, so its page tells the rest: what
// it does, its environment, signals, files and exit codes; an option the
// usage names and the page does not describe fails the build.
TEST(ManPage, TheServicePageDescribesTheServiceAndEachOptionOfItsUsage) {
  // The usage line comes with exit code 2, and the page requires that: the first refused case
  // below has a usage line with code 0.
  auto service = ServicePage(
      Canned({{"--help", {2, "usage: kivod [--profile NAME] [--desktop-owned|--cli-temporary]\n"}}}), "2.4.0");
  ASSERT_TRUE(service) << service.error().Text();
  EXPECT_EQ(service->synopsis, "[--profile NAME] [--desktop-owned|--cli-temporary]");
  std::vector<std::string> headings;
  for (const auto& p : service->parts) headings.push_back(p.heading);
  EXPECT_EQ(headings,
            (std::vector<std::string>{"Description", "Options", "Environment", "Signals", "Files", "Exit status"}));
  const std::string roff = Roff(*service);
  // These are searched for in roff form, where a hyphen is written \-. The option --login is not
  // in the canned usage, so the page names it by itself, and "\n75 " must begin a line.
  for (const char* said : {"KIVO_HOME", "KIVO_PROFILE", "SIGTERM", "kivo.sock", "kivo.db", "logs/segment\\-*.jsonl",
                           "\\-\\-login DIR", "\\-\\-cli\\-temporary\n", "\n75 "}) {
    EXPECT_NE(roff.find(said), std::string::npos) << said << "\n" << roff;
  }

  // The last case shows that both sides of a '|' are checked: --desktop-owned is described, and
  // --cli-forever alone causes the refusal.
  struct Case {
    const char* name;
    HelpOutput help;
  } refused[] = {
      {"help that is not a usage error", {0, "usage: kivod [--profile NAME]\n"}},
      {"more than the usage line", {2, "usage: kivod [--profile NAME]\nand more\n"}},
      {"an option the page does not describe", {2, "usage: kivod [--profile NAME] [--frobnicate]\n"}},
      {"an alternative the page does not describe", {2, "usage: kivod [--desktop-owned|--cli-forever]\n"}},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(ServicePage(Canned({{"--help", c.help}}), "2.4.0")) << c.name;
  }
}

TEST(ManPage, TheDesktopPageListsItsFlagsAndTheVersionForms) {
  // The canned help has exit code 1 and a closing complaint from the flag parser, and the page
  // must still be made from it.
  auto desktop = DesktopPage(
      Canned({{"--help", {1, "Usage of kivo-desktop:\n  -background\n    \tstart without a GUI\n"
                             "kivo-desktop: flag: help requested\n"}}}),
      "2.4.0");
  ASSERT_TRUE(desktop) << desktop.error().Text();
  ASSERT_EQ(desktop->parts.size(), 2u);
  EXPECT_EQ(desktop->parts[0].heading, "Description");
  EXPECT_EQ(desktop->parts[1].heading, "Options");
  // The version forms follow the flag list directly, which shows that both the heading line and
  // the parser's complaint were cut.
  EXPECT_TRUE(desktop->parts[1].text.starts_with("  -background\n    \tstart without a GUI\n  --version [--json]"))
      << desktop->parts[1].text;
  // The same exit code without a flag list is refused, so the code alone does not decide.
  EXPECT_FALSE(DesktopPage(Canned({{"--help", {1, "flag provided but not defined: -help\n"}}}), "2.4.0"));
}

TEST(Completions, ZshCompletesOnItsFirstAutoload) {
  const std::string zsh = "#compdef kivo kivlet\n\n_kivo() {\n  :\n}\n\ncompdef _kivo kivo kivlet\n";
  auto file = CompletionFile("zsh", zsh);
  ASSERT_TRUE(file) << file.error().Text();
  // Comparing the whole text shows that everything before the registering line is kept, with
  // #compdef still first, where zsh looks for it.
  EXPECT_EQ(*file,
            "#compdef kivo kivlet\n\n_kivo() {\n  :\n}\n\n"
            "if [[ \"${funcstack[1]}\" == _kivo ]]; then\n  _kivo \"$@\"\nelse\n  compdef _kivo kivo kivlet\nfi\n");
  // This script has the right first line but never registers _kivo, so there is no last line to
  // replace.
  EXPECT_FALSE(CompletionFile("zsh", "#compdef kivo\n_kivo() { :; }\n"));
  EXPECT_FALSE(CompletionFile("tcsh", "complete kivo\n"));
  for (const char* shell : {"bash", "fish"}) EXPECT_EQ(*CompletionFile(shell, "script\n"), "script\n");
}

}  // namespace
}  // namespace kivo::dist
