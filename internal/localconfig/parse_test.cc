/*
 * Pins down what the config.toml reader accepts, how it words each refusal, and how a Config
 * survives the trip out to TOML or JSON and back. The tables feed small documents through
 * ParseWithMeta and compare the exact message, the moved legacy values or the warnings. The
 * encoding tests chain Parse, ToJson, ConfigFromJson and EncodeToml and compare the ends of the
 * chain. The tests share one piece of process-wide state, the shortcuts check installed with
 * SetShortcutsCheck: the message table needs it absent, so the test that installs one must take it
 * out again.
 */
#include "internal/localconfig/parse.h"

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/localconfig/derived.h"
#include "internal/localconfig/encode.h"
#include "internal/localconfig/size.h"
#include "internal/localconfig/template.h"
#include "internal/localconfig/toml_read.h"
#include "internal/localconfig/validate.h"

namespace kivo::localconfig {
namespace {

// Folds the outcome into one string so that a table can hold accepted and refused documents side
// by side: success gives "", which is why a want of "" means the document must be read without
// error.
std::string ErrorOf(std::string_view text) {
  auto r = ParseWithMeta(text);
  return r ? "" : r.error().message();
}

// A well-formed tag identifier for the tables: 64 characters long, where "abc" and "00" stand for
// malformed ones.
const std::string kTag = std::string(64, 'a');

// Each document against the exact message it must produce ("" = accepted).
TEST(Parse, DocumentsAgainstMessages) {
  struct Case {
    // Held as std::string, not as a literal pointer, because some rows are built by joining text
    // with kTag or a repeated character.
    std::string doc, want;
  };
  // Several rows fix which check wins. Unknown keys come in file order, so zzz precedes
  // desktop.aaa and zeta precedes alpha. With auto_file_max_bytes = "5GiB", an id listed under lua
  // gets the Lua message, while the same table under order gets the size message, so the Lua rule
  // is applied first. Numeric rows sit just outside a limit: 1999 against a minimum of 2000,
  // 1000001 against a maximum of 1000000. The legacy file_cache budget of 9GiB is refused even
  // though storage.max_bytes is set as well.
  const Case cases[] = {
      {"", ""},
      {"[desktop]\ncolour_mode = \"dark\"\n", "unknown key(s): desktop.colour_mode"},
      {"zzz = 1\n[desktop]\naaa = 2\n", "unknown key(s): zzz, desktop.aaa"},
      {"[desktop]\nzeta = 1\nalpha = 2\n", "unknown key(s): desktop.zeta, desktop.alpha"},
      {"[plugins.instances.\"builtin.preview\"]\ncolour = 1\n",
       "unknown key(s): plugins.instances.\"builtin.preview\".colour"},
      {"[external_api]\nlisten = \"\"\n",
       "external_api.listen: use 127.0.0.1, localhost, [::1], or 0.0.0.0 with a port"},
      {"[external_api]\nlisten = \"192.168.1.2:80\"\n",
       "external_api.listen: use 127.0.0.1, localhost, [::1], or 0.0.0.0 with a port"},
      {"[external_api]\nlisten = \"::1:80\"\n",
       "external_api.listen: use 127.0.0.1, localhost, [::1], or 0.0.0.0 with a port"},
      {"[external_api]\nlisten = \"127.0.0.1:0\"\n", "external_api.listen: use a decimal port from 1 to 65535"},
      {"[external_api]\nlisten = \"127.0.0.1:08080\"\n", "external_api.listen: use a decimal port from 1 to 65535"},
      {"[external_api]\nlisten = \"0.0.0.0:8080\"\n", ""},
      {"[external_api]\nlisten = \"[::1]:8080\"\n", ""},
      {"[desktop]\ncolor_mode = \"\"\n", "desktop.color_mode: must be system, light or dark"},
      {"[desktop]\nlanguage = \"EN\"\n", "desktop.language: unsupported language"},
      {"[desktop.tag_colors]\n\"" + kTag + "\" = \"blue\"\n", ""},
      {"[desktop.tag_colors]\nabc = \"blue\"\n", "desktop.tag_colors: invalid tag identifier"},
      {"[desktop.tag_colors]\n\"" + kTag + "\" = \"#12345\"\n", "desktop.tag_colors: invalid color"},
      {"[desktop.tag_sidebar]\nabc = true\n", "desktop.tag_sidebar: invalid tag identifier"},
      {"[desktop]\nquick_panel_double_tap = \"shift\"\n", "desktop.quick_panel_double_tap: unsupported modifier"},
      {"[desktop.shortcuts]\n\"clipboard.search\" = [\"mod+f\"]\n",
       "desktop.shortcuts: key-binding catalogue unavailable"},
      {"[desktop]\nquick_panel_shortcut = \"Alt+V\"\n", "desktop.quick_panel_shortcut: unsupported shortcut"},
      {"[desktop]\nquick_panel_shortcut = \"Ctrl+`\"\n", ""},
      {"[desktop]\nquick_panel_position = \"top\"\n",
       "desktop.quick_panel_position: must be \"center\", \"cursor\" or \"caret\""},
      {"[desktop.stack]\ndisplay_mode = \"x\"\n", "desktop.stack.display_mode: must be \"cursor\" or \"cue\""},
      {"[desktop]\ntray_icon = \"dog\"\n", "desktop.tray_icon: unsupported style \"dog\""},
      {"[desktop]\nupdate_channel = \"beta\"\n", "desktop.update_channel: must be \"stable\" or \"alpha\""},
      {"[desktop]\nmode = \"tiny\"\n", "desktop.mode: must be \"normal\" or \"lightweight\""},
      {"[desktop.cue]\nduration_ms = 1999\n", "desktop.cue.duration_ms: must be between 2000 and 15000"},
      {"[desktop.cue]\nduration_ms = 0\n", ""},  // 0 reads as the default, as DurationOrDefault does
      {"[desktop.cue]\nshortcut = \"Ctrl+Control+K\"\n", "desktop.cue.shortcut: invalid shortcut"},
      {"[logging]\nlevel = \"loud\"\n", "logging.level: expected debug, info, warn or error"},
      {"[telemetry]\nendpoint = \"http://x.example\"\n",
       "telemetry.endpoint: expected an HTTPS base URL with optional /i base path and without credentials, query "
       "or fragment"},
      {"[storage]\ninbox = \"rel\"\n", "storage.inbox: must be an absolute path"},
      {"[plugins]\non_error = \"stop\"\n", "plugins.on_error: must be \"continue\" or \"block_sync\""},
      {"[plugins]\nmirror_url = \"https://u@m.example\"\n",
       "plugins.mirror_url: must be an https URL without credentials, query or fragment"},
      {"[plugins]\nmirror_url = \"http://localhost:8080/m\"\n", ""},
      {"[sync]\nderp_map_url = \"ftp://x\"\n", "sync.derp_map_url: derp_map_url must use https:// or private http://"},
      {"[plugins]\nlua = [\"a.b\", \"a.b\"]\n", "plugin list: ids must be non-empty and unique"},
      {"[plugins]\norder = [\"\"]\n", "plugin list: ids must be non-empty and unique"},
      {"[history]\nmax_items = 1000001\n", "history.max_items: must be between 0 and 1000000"},
      {"[history]\nretention_days = -1\n", "history.retention_days: must be between 0 and 36500"},
      {"[history]\nexcluded_tags = [\"\"]\n", "a tag must be 1..64 Unicode characters"},
      {"[storage]\nmax_bytes = \"512MiB\"\n", "storage.max_bytes: must be 0 or between 1GiB and 8GiB"},
      {"[sync]\ncross_network_file_max_bytes = \"101MiB\"\n",
       "sync.cross_network_file_max_bytes: must be between 0 and 100MiB"},
      {"device_name = \"a\\nb\"\n", "device_name: at most 64 characters, one line"},
      {"rendezvous_url = \"ftp://x\"\n", "rendezvous_url: must be an http(s) URL"},
      {"[sync.relay]\nurl = \"https://u@relay.example\"\n", "sync.relay.url: must be a valid http(s) origin"},
      {"[sync.relay]\nurl = \"http://relay.example\"\n",
       "sync.relay.url: must use https (http only for a loopback host)"},
      {"[sync.relay]\nmax_bytes = -1\n", "sync.relay.max_bytes: must be between 0 and 100MiB"},
      {"[sync.relay]\naccess_key = \"a\\nb\"\n", "sync.relay.access_key: invalid access key"},
      {"[plugins]\nlua = [\"x.ext\"]\n[plugins.instances.\"x.ext\".sync]\nauto_file_max_bytes = \"5GiB\"\n",
       "plugins.instances.\"x.ext\": Lua list membership controls enablement; Lua plugins have no sync policy"},
      {"[plugins]\norder = [\"x.ext\"]\n[plugins.instances.\"x.ext\".sync]\nauto_file_max_bytes = \"5GiB\"\n",
       "auto_file_max_bytes: must be between 0 and 4294967296 bytes (4GiB)"},
      // Instance rules.
      {"[plugins.instances.\"a.b\"]\nimplementation = \"builtin.x\"\n", "invalid external backend instance identity"},
      {"[plugins]\nlua = [\"l.x\"]\n[plugins.instances.\"l.x\"]\nenabled = false\n",
       "plugins.instances.\"l.x\": Lua list membership controls enablement; Lua plugins have no sync policy"},
      {"[plugins]\nlua = [\"l.x\"]\n[plugins.instances.\"l.x\"]\non_error = \"block_sync\"\n[plugins.instances.\"l.x\".config]\n"
       "tag = \"link\"\n",
       ""},
      {"[plugins.instances.\"builtin.classify\"]\non_error = \"never\"\n",
       "plugins.instances.\"builtin.classify\".on_error: must be \"continue\" or \"block_sync\""},
      {"[plugins.instances.\"builtin.preview\"]\ndisabled_default_tags = [\"builtin:email\"]\n",
       "plugins.instances.\"builtin.preview\": this plugin takes no classification rules"},
      {"[[plugins.instances.\"builtin.classify\".rules]]\npattern = \"(\"\ntag = \"x\"\n",
       "plugins.instances.\"builtin.classify\": classification rule 1: invalid regular expression"},
      {"[plugins.instances.\"builtin.security\".preview]\n",
       "plugins.instances.\"builtin.security\": this plugin takes no preview settings"},
      {"[plugins.instances.\"builtin.preview\".preview]\nrequest_timeout_sec = 1\n",
       "plugins.instances.\"builtin.preview\": request_timeout_sec must be between 2 and 15"},
      {"[plugins.instances.\"builtin.classify\".security]\n",
       "plugins.instances.\"builtin.classify\": this plugin takes no security settings"},
      {"[plugins.instances.\"builtin.security\".security]\nmode = \"x\"\n",
       "plugins.instances.\"builtin.security\": mode must be block, block_sync or expire"},
      {"[plugins.instances.\"builtin.preview\".config]\n",
       "plugins.instances.\"builtin.preview\": this plugin takes no config"},
      {"[plugins]\norder = [\"p.x\"]\n[plugins.instances.\"p.x\"]\non_error = \"continue\"\n"
       "[plugins.instances.\"p.x\".sync]\nfiles = false\n",
       "plugins.instances.\"p.x\": a sync backend is not a processor"},
      {"[plugins.instances.\"builtin.classify\".sync]\ntext = false\n",
       "plugins.instances.\"builtin.classify\": this plugin has no sync settings"},
      {"[plugins.instances.\"builtin.export\"]\non_error = \"continue\"\n",
       "plugins.instances.\"builtin.export\": this plugin is not a processor"},
      {"[plugins.instances.\"builtin.nettrell\"]\non_error = \"continue\"\n",
       "plugins.instances.\"builtin.nettrell\": a sync backend is not a processor"},
      {"[plugins.instances.\"other.plugin\"]\n", "plugins.instances: \"other.plugin\" is not an enabled plugin"},
      {"[plugins.instances.\"other.plugin\"]\nenabled = false\n[plugins.instances.\"other.plugin\".config]\nk = 1\n", ""},
      // Two bad instances: the first in the file is the one reported, every time.
      {"[plugins.instances.\"zz.second\"]\n[plugins.instances.\"aa.first\"]\n",
       "plugins.instances: \"zz.second\" is not an enabled plugin"},
      // Checked in file order: the bad colour comes first in the file, the
      // bad identifier first in sorted order.
      {"[desktop.tag_colors]\n\"" + std::string(64, 'f') + "\" = \"pink\"\n\"00\" = \"blue\"\n",
       "desktop.tag_colors: invalid color"},
      // Type and size errors carry their position.
      {"[sync]\ncross_network_file_max_bytes = 1.5\n",
       "toml: line 2, column 32: sync.cross_network_file_max_bytes: must be a number of bytes or a string like "
       "\"512MB\""},
      {"[sync]\ncross_network_file_max_bytes = \"1.5GB\"\n",
       "toml: line 2, column 32: sync.cross_network_file_max_bytes: invalid size \"1.5GB\""},
      {"[desktop]\ncolor_mode = 3\n", "toml: line 2, column 14: desktop.color_mode: expected a string"},
      // Legacy refusals.
      {"[limits]\nmax_file_bytes = -1\n", "deprecated file size limits must be nonnegative"},
      {"[history]\nmax_bytes = \"9GiB\"\n", "deprecated storage budgets must be between 0 and 8GiB"},
      {"[file_cache]\nmax_bytes = \"9GiB\"\n[storage]\nmax_bytes = \"2GiB\"\n",
       "deprecated storage budgets must be between 0 and 8GiB"},
  };
  // EXPECT rather than ASSERT, so one changed message does not hide the rows after it; the
  // document is printed because the rows have no names.
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(c.doc), c.want) << c.doc;
  }
}

TEST(Parse, SyntaxErrorNamesTheLine) {
  std::string e = ErrorOf("[desktop]\ncolor_mode = \n");
  EXPECT_TRUE(e.starts_with("toml: line 2")) << e;
}

// Raw control characters are refused with a message wherever they stand;
// inside a table header they used to stop the TOML library on an assertion.
TEST(Parse, ControlCharactersAreRefusedWithAMessage) {
  struct Case {
    // The documents must be std::string because one contains a NUL: built from a plain literal it
    // would end at "[desktop", so that row passes an explicit length. In the U+0001 row the
    // literal is split before "b", since b is a hex digit and "\x01b" would be read as a single
    // escape. Columns count from 1: device_name = "a fills 16 columns, so the control character
    // stands in column 17.
    std::string doc, want;
  } cases[] = {
      {"inbox = \"/srv\"\n[\x17\x17limits]\n", "toml: line 2, column 2: control character U+0017 is not allowed"},
      {"device_name = \"a\x01" "b\"\n", "toml: line 1, column 17: control character U+0001 is not allowed"},
      {"# comment \x7f\n", "toml: line 1, column 11: control character U+007F is not allowed"},
      {std::string("[desktop\0]\n", 12), "toml: line 1, column 9: control character U+0000 is not allowed"},
  };
  // These messages are compared whole, including the column and the U+ form of the character.
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.doc), c.want);
  // A table header whose key starts with a character no key may start with
  // is a parse error with the line, not a stop.
  for (std::string_view doc : {"[ = 1\n", "[[ ]x]\n", "[\n"}) {
    EXPECT_TRUE(ErrorOf(std::string(doc)).starts_with("toml: line 1")) << doc;
  }
  // Tabs and CRLF line ends stay fine.
  auto r = ParseWithMeta("[desktop]\r\n\tcolor_mode = \"dark\"\r\n");
  // The message is streamed only when the expectation fails, so r.error() is not evaluated on a
  // successful result. The other checks in these tests that print r.error() depend on the same
  // behaviour of the macro.
  EXPECT_TRUE(r) << r.error().Text();
}

TEST(Parse, EmptyAndTemplateReadToDefaults) {
  // The empty text is spelled as a string_view because the elements of a braced list in a
  // range-for must all have one type.
  for (std::string_view doc : {std::string_view(""), TemplateText()}) {
    auto r = ParseWithMeta(doc);
    ASSERT_TRUE(r) << r.error().Text();
    // The template may explain settings but must not change any: a line left active in it with a
    // value other than the default would fail here, as would a legacy key or an access key in the
    // two checks below.
    EXPECT_EQ(r->config, Default());
    EXPECT_TRUE(r->warnings.empty());
    EXPECT_FALSE(r->defines_access_key);
  }
}

TEST(Parse, TemplateExamplesAreValidWhenUncommented) {
  // Uncommenting every "# key = value" line of the template (headers too)
  // must give a file the parser accepts: the examples are real settings.
  std::string out;
  std::string_view t = TemplateText();
  size_t i = 0;
  // Rebuilds the template line by line. Each step takes the text up to the next newline and goes
  // on just after it, so the template has to end in a newline.
  while (i < t.size()) {
    size_t j = t.find('\n', i);
    std::string line(t.substr(i, j - i));
    i = j + 1;
    // Tells a commented-out setting from prose. A line starting with "# [" counts as a table
    // header. Otherwise the text between "# " and the first " = " must look like a key: "# cap =
    // 1" has eq = 5, so the key is substr(2, 3) = "cap" and the line counts, while "# use a = b"
    // gives "use a", whose space rules it out.
    auto is_setting = [](const std::string& l) {
      if (!l.starts_with("# ") || l.size() < 3) return false;
      if (l[2] == '[') return true;
      size_t eq = l.find(" = ");
      if (eq == std::string::npos) return false;
      // For a line such as "# = 1" eq is 1 and the count wraps round to the largest size_t, so
      // substr takes the whole rest, "= 1"; the character set below then rejects it.
      const std::string key = l.substr(2, eq - 2);
      return !key.empty() && key.find_first_not_of(
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.\":+-") == std::string::npos;
    };
    // The two top-level keys sit below commented table headers; uncommented
    // together with those headers they would land inside [telemetry.traces].
    const bool top_level = line.starts_with("# device_name") || line.starts_with("# rendezvous_url");
    // The two top-level examples stay commented out, so this test does not cover their values.
    // Prose and blank lines pass through unchanged, which keeps line numbers in an error equal to
    // those of the template.
    if (is_setting(line) && !top_level) line = line.substr(2);
    out += line + "\n";
  }
  SetShortcutsCheck([](const OrderedMap<std::vector<std::string>>&, std::string_view) -> Status { return Ok(); });
  auto r = ParseWithMeta(out);
  // Must come before the ASSERT below, which leaves the function on failure. A check still
  // installed at that point would reach later tests and change the shortcuts row of the message
  // table.
  SetShortcutsCheck(nullptr);
  // The Lua example plug-in is listed, so its instance and config are fine.
  ASSERT_TRUE(r) << r.error().Text() << "\n" << out;
}

TEST(Parse, LegacyKeysMoveWithWarnings) {
  struct Case {
    std::string doc;
    // Expected sync.cross_network_file_max_bytes and storage.max_bytes, in bytes. A row that
    // leaves one of them alone expects its default, 100 MiB or 4 GiB.
    int64_t cross, storage;
    std::vector<std::string> warnings;
  };
  // Where both limits keys are present their warnings come in this order, file before total.
  const std::string kFile = "limits.max_file_bytes -> sync.cross_network_file_max_bytes";
  const std::string kTotal = "limits.max_total_bytes -> sync.cross_network_file_max_bytes";
  // A legacy value is fitted to the new range where the new key would be refused:
  // history.max_bytes = "512MiB" becomes 1 GiB, though storage.max_bytes = "512MiB" is an error,
  // and max_total_bytes = "200MiB" is cut to 100 MiB. file_cache.max_bytes behaves differently:
  // 512MiB leaves the 4 GiB default, 6GiB replaces it. A new key in the same file wins (70 MiB
  // over 50 and 20, 2 GiB over 6), but the warnings are still given. storage.max_bytes = 0 reads
  // as the default and warns of nothing.
  const Case cases[] = {
      {"[limits]\nmax_file_bytes = \"50MiB\"\n", 50 * kMiB, 4 * kGiB, {kFile}},
      {"[limits]\nmax_total_bytes = \"200MiB\"\n", 100 * kMiB, 4 * kGiB, {kTotal}},
      {"[limits]\nmax_file_bytes = \"50MiB\"\nmax_total_bytes = \"20MiB\"\n[sync]\ncross_network_file_max_bytes = "
       "\"70MiB\"\n",
       70 * kMiB, 4 * kGiB, {kFile, kTotal}},
      {"[history]\nmax_bytes = \"512MiB\"\n", 100 * kMiB, kGiB, {"history.max_bytes -> storage.max_bytes"}},
      {"[file_cache]\nmax_bytes = \"512MiB\"\n", 100 * kMiB, 4 * kGiB, {"file_cache.max_bytes -> storage.max_bytes"}},
      {"[file_cache]\nmax_bytes = \"6GiB\"\n", 100 * kMiB, 6 * kGiB, {"file_cache.max_bytes -> storage.max_bytes"}},
      {"[file_cache]\nmax_bytes = \"6GiB\"\n[storage]\nmax_bytes = \"2GiB\"\n", 100 * kMiB, 2 * kGiB,
       {"file_cache.max_bytes -> storage.max_bytes"}},
      {"[storage]\nmax_bytes = 0\n", 100 * kMiB, 4 * kGiB, {}},
      {"[plugins.instances.\"builtin.nettrell\".sync]\nauto_file_max_bytes = \"10MiB\"\n", 10 * kMiB, 4 * kGiB,
       {"plugins.instances.\"builtin.nettrell\".sync.auto_file_max_bytes -> sync.cross_network_file_max_bytes"}},
      {"[sync.relay]\nmax_bytes = \"200MiB\"\n", 100 * kMiB, 4 * kGiB, {"sync.relay.max_bytes -> maximum 100 MiB"}},
  };
  for (const auto& c : cases) {
    auto r = ParseWithMeta(c.doc);
    // ASSERT, because the lines below read through r, which holds no config after a refusal.
    ASSERT_TRUE(r) << c.doc << r.error().Text();
    EXPECT_EQ(r->config.sync.cross_network_file_max_bytes, c.cross) << c.doc;
    EXPECT_EQ(r->config.storage.max_bytes, c.storage) << c.doc;
    EXPECT_EQ(r->warnings, c.warnings) << c.doc;
  }
  // The old top-level inbox key has no numeric limit to compare, so it is checked apart from the
  // table: its value must arrive in storage.inbox.
  auto inbox = ParseWithMeta("inbox = \"/srv/in\"\n");
  ASSERT_TRUE(inbox);
  EXPECT_EQ(inbox->config.storage.inbox, "/srv/in");
  auto relay = ParseWithMeta("[sync.relay]\nmax_bytes = \"200MiB\"\n");
  // 200 MiB is cut to 100 * 1048576 = 104857600 bytes and accepted with a warning, whereas a
  // negative relay limit is refused outright.
  EXPECT_EQ(relay->config.sync.relay.max_bytes, 104857600);
  auto nt = ParseWithMeta("[plugins.instances.\"builtin.nettrell\".sync]\nauto_file_max_bytes = \"10MiB\"\n");
  // The move empties its source: the 10 MiB now stands in sync.cross_network_file_max_bytes and
  // the instance's own field is back to 0. The instance entry itself must remain, since Find is
  // dereferenced here.
  EXPECT_EQ(nt->config.plugins.instances.Find("builtin.nettrell")->sync.auto_file_max_bytes, 0);
}

// The retired id has to go from both places that can name it, the order list and the instance
// table, while its neighbour in the list keeps its place. No error may result, although an
// instance of an unknown plug-in is normally refused.
TEST(Parse, RetiredTextPluginIsDropped) {
  auto r = ParseWithMeta("[plugins]\norder = [\"builtin.text\", \"builtin.preview\"]\n"
                         "[plugins.instances.\"builtin.text\"]\nenabled = true\n");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->config.plugins.instances.Contains("builtin.text"));
  EXPECT_EQ(r->config.plugins.order, std::vector<std::string>{"builtin.preview"});
}

TEST(Parse, AccessKeyIsReportedAsDefined) {
  // The key is present but empty: the flag tells whether the document sets the key, not whether
  // the value is of use.
  auto r = ParseWithMeta("[sync.relay]\naccess_key = \"\"\n");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->defines_access_key);
}

TEST(Parse, TagColoursKeepFileOrder) {
  std::string doc = "[desktop.tag_colors]\n";
  // The order f, 0, b is neither ascending (0, b, f) nor descending (f, b, 0), so a sorted
  // container anywhere on the way would show up in the comparison.
  const std::string ids[] = {std::string(64, 'f'), std::string(64, '0'), std::string(64, 'b')};
  for (const auto& id : ids) doc += "\"" + id + "\" = \"green\"\n";
  auto r = Parse(doc);
  ASSERT_TRUE(r);
  std::vector<std::string> keys;
  for (const auto& [k, v] : r->desktop.tag_colors) keys.push_back(k);
  EXPECT_EQ(keys, std::vector<std::string>(std::begin(ids), std::end(ids)));
}

TEST(Encode, RoundTripsThroughToml) {
  // device_name stands first because a TOML key after a table header belongs to that table. The
  // pattern is a TOML literal string in single quotes, so its backslashes reach the config
  // untouched, and the encoder must write them so that they read back the same. The date checks
  // that a plug-in's table keeps TOML types that JSON lacks.
  auto r = Parse("device_name = \"laptop\"\n[desktop.cue]\nenabled = false\n[plugins]\norder = [\"p.x\"]\n"
                 "[plugins.instances.\"p.x\".config]\nnested = { a = 1, when = 1979-05-27 }\n"
                 "[plugins.instances.\"p.x\".sync]\nfiles = false\n"
                 "[[plugins.instances.\"builtin.classify\".rules]]\npattern = '\\bKIV-[0-9]+\\b'\ntag = \"Issue\"\n"
                 "[plugins.instances.\"builtin.preview\".preview]\nexcluded_domains = [\"a.example\"]\n"
                 "[sync.relay]\nurl = \"https://relay.example\"\naccess_key = \"k\"\n");
  ASSERT_TRUE(r) << r.error().Text();
  auto text = EncodeToml(*r);
  ASSERT_TRUE(text);
  auto back = ParseWithMeta(*text);
  ASSERT_TRUE(back) << back.error().Text() << "\n" << *text;
  EXPECT_EQ(back->config, *r);
  // The encoder must write current keys only; a legacy key in its output would warn on the next
  // read.
  EXPECT_TRUE(back->warnings.empty());
  // The defaults take the same trip, so writing out an untouched configuration must not alter it.
  auto defaults = ParseWithMeta(*EncodeToml(Default()));
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->config, Default());

  auto j = ToJson(*r);
  // The JSON form leaves the access key out although this config has one, "k". A config rebuilt
  // from that JSON therefore lacks it, and the check further down compares the two JSON forms
  // instead of the configs.
  EXPECT_FALSE(j["sync"]["relay"].contains("access_key"));
  // Through JSON the record comes back whole (the date in the plug-in's
  // config table turns into its text, which JSON cannot tell apart).
  auto from_json = ConfigFromJson(nlohmann::json::parse(j.dump()));
  ASSERT_TRUE(from_json) << from_json.error().Text();
  EXPECT_EQ(ToJson(*from_json), j);
  // Compared as records too, since comparing JSON with JSON would not notice a field that ToJson
  // itself left out.
  EXPECT_EQ(from_json->plugins.instances.Find("builtin.classify")->rules, r->plugins.instances.Find("builtin.classify")->rules);
  EXPECT_EQ(*ConfigFromJson(ToJson(Default())), Default());
  // A value of the wrong type is an error naming its full path, not a silent fall back to the
  // default.
  auto bad = ConfigFromJson(nlohmann::json::parse(R"({"desktop":{"cue":{"duration_ms":"5s"}}})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "desktop.cue.duration_ms: expected an integer");
  EXPECT_EQ(j["plugins"]["instances"]["p.x"]["config"]["nested"]["a"], 1);
  // An explicit false has to appear in the JSON; dropping it would let a default take its place
  // when the config is read back.
  EXPECT_EQ(j["plugins"]["instances"]["p.x"]["sync"]["files"], false);
}

// An empty config table of a plug-in is not the same as none: the JSON form
// keeps it, so a file edited through that form (as `kivo config set` does)
// keeps it too, and none stays none.
TEST(Encode, AnEmptyPluginConfigTableSurvivesTheJsonForm) {
  auto j = nlohmann::json::parse(R"({"plugins":{"instances":{"b":{"config":{}}}}})");
  auto c = ConfigFromJson(j);
  ASSERT_TRUE(c) << c.error().Text();
  // The pointer carries the difference: null means no config table, non-null with no entries means
  // an empty one.
  ASSERT_NE(c->plugins.instances.Find("b")->config, nullptr);
  auto out = ToJson(*c);
  EXPECT_EQ(out["plugins"]["instances"]["b"]["config"], nlohmann::json::object()) << out.dump();
  auto again = ConfigFromJson(out);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(*again == *c) << out.dump();

  // enabled = false is needed because Parse refuses an instance of a plug-in that is not listed.
  // ConfigFromJson took the unlisted "b" above, so it does not apply that rule.
  const std::string head = "[plugins.instances.\"acme.store\"]\nenabled = false\n";
  // One file has an empty config table and the other has none. Each goes from TOML to JSON text
  // and back to TOML, and must come out as it went in.
  for (const std::string& file : {head + "[plugins.instances.\"acme.store\".config]\n", head}) {
    auto stored = Parse(file);
    ASSERT_TRUE(stored) << stored.error().Text();
    auto via_json = ConfigFromJson(nlohmann::json::parse(ToJson(*stored).dump()));
    ASSERT_TRUE(via_json) << via_json.error().Text();
    auto text = EncodeToml(*via_json);
    ASSERT_TRUE(text) << text.error().Text();
    auto back = Parse(*text);
    ASSERT_TRUE(back) << back.error().Text() << "\n" << *text;
    EXPECT_TRUE(*back == *stored) << file << "---\n" << *text;
    // Compares null with null directly, so the test still catches a lost table if equality of
    // configs were to treat empty and absent alike.
    EXPECT_EQ(back->plugins.instances.Find("acme.store")->config == nullptr,
              stored->plugins.instances.Find("acme.store")->config == nullptr) << file;
  }
}

// A plug-in's own config table may nest, up to the reader's bound; its JSON
// form is the one toml++'s JSON printer gave (dates and times as their
// text, infinities and NaN as strings), made without that printer, whose
// indentation grows with the square of the depth.
TEST(Encode, PluginConfigNestsUpToTheBoundAndReachesJsonInThePrintersForms) {
  const std::string head = "[plugins.instances.\"acme.store\"]\nenabled = false\n";
  auto deep = [&](int levels) {
    std::string h = "[plugins.instances.\"acme.store\".config";
    for (int i = 0; i < levels; ++i) h += ".t";
    return head + h + "]\nleaf = 1\n";
  };
  // The header's first four parts are plugins, instances, the id and config.
  auto ok = Parse(deep(kMaxTomlDepth - 4));
  ASSERT_TRUE(ok) << ok.error().Text();
  nlohmann::json at = ToJson(*ok)["plugins"]["instances"]["acme.store"]["config"];
  // Steps down one level at a time. Assigning a child to its own parent works because the JSON
  // library's assignment takes its argument by value, so the child is copied before the old value
  // is released.
  for (int i = 0; i < kMaxTomlDepth - 4; ++i) at = at["t"];
  EXPECT_EQ(at, nlohmann::json({{"leaf", 1}}));
  // The first count is one level past the bound; the second is far past it and must end in the
  // same plain refusal.
  for (int levels : {kMaxTomlDepth - 3, 8000}) {
    EXPECT_EQ(ErrorOf(deep(levels)), "toml: line 3, column 1: tables and arrays nest more than 256 levels deep");
  }

  // One key for each TOML type, and a list mixing arrays, an inline table and empty containers, so
  // that every conversion branch has something to compare.
  auto r = Parse(head + "[plugins.instances.\"acme.store\".config]\n"
                        "s = \"x\\\"y\"\ni = -7\nf = 1.5\nb = true\nup = inf\ndown = -inf\nnot = nan\n"
                        "d = 1979-05-27\nt = 07:32:00.5\nlocal = 1979-05-27T07:32:00\nat = 1979-05-27T07:32:00-07:00\n"
                        "list = [1, [\"a\", {k = [[]]}], {}]\n");
  ASSERT_TRUE(r) << r.error().Text();
  // A reference into the table that r owns, so r has to outlive it.
  const toml::table& config = *r->plugins.instances.Find("acme.store")->config;
  std::ostringstream printed;
  printed << toml::json_formatter(config);
  // The library's printer serves as the reference. Its output is parsed first, so only values are
  // compared and layout does not matter.
  EXPECT_EQ(TableToJson(config), nlohmann::json::parse(printed.str()));
  EXPECT_EQ(TableToJson(config)["at"], "1979-05-27T07:32:00-07:00");
  // JSON has no number for NaN, so it travels as text; that also makes the comparison possible, as
  // NaN is not equal to itself.
  EXPECT_EQ(TableToJson(config)["not"], "NaN");
}

TEST(Size, Grammar) {
  struct Case {
    std::string in;
    int64_t want;  // -1: refused
  };
  // Units are powers of 1024 whatever their spelling: "512MB" is 512 * 1048576 = 536870912. Case,
  // blanks around the parts and one leading plus are tolerated; fractions, hex, TB and a bare unit
  // are not. The largest size accepted is 2^62 = 4611686018427387904, reached also by 4294967296GB
  // (2^32 * 2^30). One byte or one GB more must be refused, not wrapped round.
  const Case cases[] = {
      {"512MB", 536870912},  {"512 mb", 536870912}, {" 512MiB ", 536870912}, {"1GB", 1073741824},
      {"10B", 10},           {"+5KB", 5120},        {"4611686018427387904", 4611686018427387904},
      {"4294967296GB", 4611686018427387904},
      {"4611686018427387905", -1}, {"4294967297GB", -1}, {"1.5GB", -1}, {"1TB", -1}, {"MB", -1},
      {"-1", -1},            {"0x10", -1},          {"", -1},               {"++5", -1},
  };
  for (const auto& c : cases) {
    auto r = ParseSize(c.in);
    // -1 can stand for a refusal because no accepted row expects a negative size.
    EXPECT_EQ(r ? *r : -1, c.want) << c.in;
    if (!r) {
      // The message quotes the input as it was given, blanks and all.
      EXPECT_EQ(r.error().Text(), "invalid size " + Quote(c.in));
    }
  }
  auto neg = Parse("[sync.relay]\nmax_bytes = -1\n");
  EXPECT_FALSE(neg);  // the decoder takes it, the range check refuses it
}

// The JSON form names the first wrong value by its path, however deep it
// sits; of two, the one in the section read first (desktop before the
// external API, whatever the document's order).
TEST(ConfigFromJsonErrors, NameTheFirstWrongValueByItsPath) {
  // Paths here are joined plainly: the instance id is not quoted and a rule has no index, as in
  // plugins.instances.p.rules.tag. A wrong entry in tag_colors or tag_sidebar is reported for the
  // whole map, one in shortcuts with its own key. The JSON library keeps object keys sorted, so
  // history would come before sync if the reader followed the object; the sync.relay row shows
  // that it follows its own fixed order of sections.
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"desktop":{"tag_colors":{"a":1}}})", "desktop.tag_colors: expected an object of strings"},
      {R"({"desktop":{"tag_sidebar":{"a":"x"}}})", "desktop.tag_sidebar: expected an object of booleans"},
      {R"({"desktop":{"shortcuts":{"open":"x"}}})", "desktop.shortcuts.open: expected an array of strings"},
      {R"({"plugins":{"instances":{"p":{"preview":{"qr_preview":1}}}}})",
       "plugins.instances.p.preview.qr_preview: expected a boolean"},
      {R"({"plugins":{"instances":{"p":{"security":{"blocked_apps":[1]}}}}})",
       "plugins.instances.p.security.blocked_apps: expected an array of strings"},
      {R"({"plugins":{"instances":{"p":{"rules":[{"tag":3}]}}}})", "plugins.instances.p.rules.tag: expected a string"},
      {R"({"plugins":{"instances":{"p":{"rules":{}}}}})", "plugins.instances.p.rules: expected an array of objects"},
      {R"({"external_api":{"enabled":"x"},"desktop":{"mode":1}})", "desktop.mode: expected a string"},
      {R"({"sync":{"relay":{"max_bytes":"big"}},"history":{"max_items":"x"}})",
       "sync.relay.max_bytes: expected an integer"},
      {R"({"storage":"x"})", "storage: expected an object"},
  };
  for (const Case& c : cases) {
    auto r = ConfigFromJson(nlohmann::json::parse(c.json));
    // ASSERT, since r.error() below may only be read when there is an error.
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().Text(), c.error) << c.json;
  }
}

}  // namespace
}  // namespace kivo::localconfig
