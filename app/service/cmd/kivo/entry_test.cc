// The built kivo run as a process: exit codes, first lines, JSON errors on
// standard error, global flags, classification, help and completion.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/service/cmd/kivo/catalog.h"
#include "app/service/cmd/kivo/help.h"
#include "app/service/cmd/kivo/run_process_test.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::cli {
namespace {

using testing::ProcessResult;
using testing::RunProgram;

// Each test gets its own temporary home, so profiles and state files of one test are not seen by
// another. Every call starts the built binary afresh, and the checks rest on its exit code and
// output.
class KivoProcess : public ::testing::Test {
 protected:
  // Tops up env with the defaults below. emplace leaves an existing key alone, so a variable
  // passed by a test wins over the default, and env is taken by value, so the additions stay
  // inside this call.
  ProcessResult Kivo(const std::vector<std::string>& args, std::map<std::string, std::string> env = {},
                     const std::string& input = "") {
    env.emplace("KIVO_HOME", home_.path() + "/profile");
    env.emplace("KIVO_SOCK", "");
    env.emplace("KIVO_PROFILE", "");
    env.emplace("XDG_CONFIG_HOME", home_.path() + "/config");
    env.emplace("HOME", home_.path());
    env.emplace("NO_COLOR", "");
    return RunProgram(KIVO_CLI_BINARY, args, env, input);
  }
  // Writes the state file that lets the profile through the gate. The directory has to exist
  // first, because ofstream does not create one. The temporary stream closes at the end of its
  // statement, so the file is complete before the next program starts.
  void Initialize() {
    std::filesystem::create_directories(home_.path() + "/profile");
    std::ofstream(home_.path() + "/profile/cli-migration.json") << "{\"status\":\"complete\",\"outcome\":\"fresh\"}\n";
  }
  fsutil::testing::TestDir home_;
};

// Usage shown for want of a command goes to standard error with code 2, while usage that was asked
// for goes to standard output with 0. No profile is initialised, since none of these calls needs
// one.
TEST_F(KivoProcess, UsageAndVersion) {
  auto bare = Kivo({});
  EXPECT_EQ(bare.code, 2);
  EXPECT_EQ(bare.FirstErrLine(), "kivo - peer-to-peer clipboard sync for your devices");
  EXPECT_TRUE(bare.out.empty());
  // The flag is taken off and nothing is left, so this ends at the second check for an empty
  // command line in Run, not the first.
  EXPECT_EQ(Kivo({"--json"}).code, 2);
  for (auto args : std::vector<std::vector<std::string>>{{"help"}, {"-h"}, {"--help"}, {"--json", "help"}}) {
    auto r = Kivo(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.FirstOutLine(), "kivo - peer-to-peer clipboard sync for your devices");
    // A pipe gets no escape sequences.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  }
  // With --version first, Run prints before it extracts global flags, so the printer still sees
  // --json and answers with an object.
  auto json = Kivo({"--version", "--json"});
  EXPECT_EQ(json.code, 0);
  // rfind with position 0 can match nowhere but at the start, which makes this a prefix test.
  EXPECT_EQ(json.out.rfind("{", 0), 0u);
  // In the first row --json is removed before the second version check, so the output is plain
  // text. In the third, the first check sees -p and declines, and the second finds --version once
  // `-p work` is gone.
  for (auto args : std::vector<std::vector<std::string>>{
           {"--json", "--version"}, {"version"}, {"-p", "work", "--version"}}) {
    auto r = Kivo(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.rfind("kivo 2.4.0 (", 0), 0u) << r.out;
  }
}

TEST_F(KivoProcess, GlobalFlagErrors) {
  // An empty first means that just the exit code is checked. The bad/name row passes flag
  // extraction and is turned down by SetProfile, whose error Run rewraps as a usage error; the
  // other rows fail inside ExtractGlobalFlags.
  struct Case {
    std::vector<std::string> args;
    std::string first;
  } cases[] = {
      {{"-p"}, "error: flag needs an argument: -p"},
      {{"--profile"}, "error: flag needs an argument: --profile"},
      {{"--profile=", "status"}, "error: flag needs an argument: --profile"},
      {{"-p", "bad/name", "status"}, ""},
  };
  for (const auto& c : cases) {
    auto r = Kivo(c.args);
    EXPECT_EQ(r.code, 2) << c.args[0];
    if (!c.first.empty()) {
      EXPECT_EQ(r.FirstErrLine(), c.first);
    }
  }
  // Extraction fails before the JSON setting is stored, so the JSON form here depends on Report
  // finding the word in the raw arguments.
  auto j = Kivo({"--json", "-p"});
  EXPECT_EQ(j.code, 2);
  EXPECT_EQ(j.err, "{\"error\":\"flag needs an argument: -p\",\"reason\":\"invalid_argument\"}\n");
}

TEST_F(KivoProcess, ClassificationErrors) {
  // `frobnicate --help` still fails because classification comes before the search for help flags.
  // `completion -- -h` fails because that search stops at "--", so -h reaches the command as an
  // ordinary argument.
  struct Case {
    std::vector<std::string> args;
    std::string first;
  } cases[] = {
      {{"frobnicate"}, "error: unknown command \"frobnicate\" (try `kivo help`)"},
      {{"frobnicate", "--help"}, "error: unknown command \"frobnicate\" (try `kivo help`)"},
      {{"watch"}, "error: \"watch\" is a development command: run `kivo dev watch`"},
      {{"cloud"}, "error: unknown command \"cloud\" (try `kivo help`)"},
      {{"cloud", "frobnicate"}, "error: unknown command \"cloud\" (try `kivo help`)"},
      {{"device"}, "error: Pair, approve, and manage trusted devices."},
      {{"device", "frobnicate"}, "error: unknown device command \"frobnicate\""},
      {{"help", "nope"}, "error: unknown help topic \"nope\" (try `kivo help`)"},
      {{"help", "-h"}, "error: unknown help topic \"help\" (try `kivo help`)"},
      {{"completion", "tcsh"}, "error: unsupported shell \"tcsh\" (choose bash, zsh, or fish)"},
      {{"completion", "bash", "zsh"}, "error: usage: kivo completion <bash|zsh|fish>"},
      {{"completion", "--", "-h"}, "error: usage: kivo completion <bash|zsh|fish>"},
      {{"daemon", "logs", "-n", "0"}, "error: -n/--lines must be at least 1"},
      {{"daemon", "start", "--foreground", "--json"}, ""},
      {{"doctor", "extra"}, "error: usage: kivo doctor [--json]"},
      {{"profile", "path", "foo"}, "error: usage: kivo profile path"},
      {{"profile", "list", "extra"}, "error: usage: kivo profile list [--json]"},
  };
  // `daemon start` is not exempt from the gate, so without this its row could end with 6 in place
  // of 2.
  Initialize();
  for (const auto& c : cases) {
    auto r = Kivo(c.args);
    EXPECT_EQ(r.code, 2) << c.args[0] << " " << r.err;
    if (!c.first.empty()) {
      EXPECT_EQ(r.FirstErrLine(), c.first);
    }
  }
  // The loop compares first lines alone; this checks that a blank line and the device help follow
  // the message.
  auto dfro = Kivo({"device", "frobnicate"});
  EXPECT_NE(dfro.err.find("\"frobnicate\"\n\nPair, approve"), std::string::npos);
  // Here --json comes after the command word and so is not taken as a global flag; the search of
  // the raw arguments in Report selects JSON.
  auto j = Kivo({"frobnicate", "--json"});
  EXPECT_EQ(j.err, "{\"error\":\"unknown command \\\"frobnicate\\\" (try `kivo help`)\",\"reason\":\"invalid_argument\"}\n");
}

// No profile is set up, so this also shows that help is answered without one. The expected texts
// come from library functions, which ties the process output to them but does not pin their
// wording.
TEST_F(KivoProcess, HelpTopicsAndCatalogue) {
  EXPECT_EQ(Kivo({"help", "exit-codes"}).out, ExitCodesText());
  EXPECT_EQ(Kivo({"help", "h"}).out, *HelpForCommand("history"));
  EXPECT_EQ(Kivo({"send", "-h"}).out, *HelpForCommand("send"));
  // The help scan looks up the full leaf name, "daemon restart", and so reaches the subcommand's
  // text, not the group's.
  EXPECT_EQ(Kivo({"daemon", "restart", "--help"}).out, DaemonSubHelp("restart"));
  EXPECT_EQ(Kivo({"completion", "zsh", "-h"}).out, *HelpForCommand("completion"));
  EXPECT_EQ(Kivo({"profile", "--help"}).out, *HelpForCommand("profile"));
  auto cat = Kivo({"help", "--json"});
  EXPECT_EQ(cat.code, 0);
  auto j = nlohmann::json::parse(cat.out);
  // The size of the catalogue is pinned, so an entry added or removed there needs a new number
  // here.
  ASSERT_EQ(j.size(), 78u);
  int conditional = 0;
  for (const auto& e : j) conditional += e.contains("conditional_flag");
  EXPECT_EQ(conditional, 1);
  // Parsing drops layout and key order, so the raw text is compared as well: two-space indentation
  // and leaf before requirement, cut off after 60 characters inside the third key.
  EXPECT_EQ(cat.out.substr(0, 60), "[\n  {\n    \"leaf\": \"help\",\n    \"requirement\": \"local\",\n    \"c");
}

// The texts these commands print, character for character: their columns
// are their own (several break the common-column layout of the other help
// texts), so they are written out here whole rather than rebuilt.
constexpr std::string_view kHistoryHelp =
    "usage: kivo history <command>   (alias: kivo h)\n"
    "\n"
    "  list [flags]               list entries, newest first (no contents)\n"
    "      --type text,image,files   --tag t   --origin local_system,remote_device,...\n"
    "      -n, --limit N (default 20)   --json\n"
    "  show [ref] [flags]         print an entry's content (default: the newest)\n"
    "      --part N               which part (default: the first text part)\n"
    "      --json                 print the entry's details instead\n"
    "  send <ref> [--to DEVICE|all] [--json]  send current source or retained snapshot\n"
    "  use <ref>                 restore locally; sync follows sync.on_restore\n"
    "  delete <ref>... [-y]       delete entries; asks first when run in a terminal\n"
    "  tag <ref> [--add a,b] [--remove c] [--set a,b]\n"
    "  expire <ref> <duration|never>   e.g. 24h, 7d, never\n"
    "  export <ref> --output DIR  write user-owned copies without overwriting files\n"
    "  action <ref> [key] [--apply] [--request-id KEY]         run a plugin action on a history entry (no key: list them)\n"
    "\n"
    "<ref> is an entry id or @N, the Nth newest (@1 is the latest).\n";
constexpr std::string_view kSendHelp =
    "Send text, files, directories, or a PNG image.\n"
    "\n"
    "Usage:\n"
    "  kivo send [flags] [text|path...]\n"
    "  kivo s [flags] [text|path...]\n"
    "\n"
    "Modes:\n"
    "  Without --to          Create a temporary one-time transfer (6-digit code + link)\n"
    "  With --to TARGET      Sync directly to paired devices (all, or repeatable device name/ID)\n"
    "  With --resend REF     Re-send an existing history entry (ID or @N; defaults to --to all)\n"
    "\n"
    "Input Detection:\n"
    "  Automatic (default)   An existing file/directory path is sent as a file; other text is sent\n"
    "                        as plaintext; omitted input reads UTF-8 text from stdin\n"
    "  -f, --file            Send file/directory paths from arguments, or one path per stdin line\n"
    "  --text                Force positional input to be sent as literal text\n"
    "  --png PATH            Send a PNG image file\n"
    "\n"
    "Flags:\n"
    "  --to TARGET               Target paired device (all, name, or ID; repeatable / comma-separated)\n"
    "  -f, --file                Send files or directories (directories require --to)\n"
    "  --text                    Force positional input as literal text\n"
    "  --png PATH                Send a PNG image file\n"
    "  --resend REF              Re-send an existing history entry by ID or @N\n"
    "  --connect-timeout DUR     Wait up to DURATION for target(s) before dispatch (e.g. 15s, 0 to skip)\n"
    "  --request-id KEY          Idempotency key for scripted retries (with --to or --resend)\n"
    "  --json                    Output result as JSON\n"
    "  -h, --help                Show this help\n"
    "\n"
    "Examples:\n"
    "  kivo send \"hello\"                                Share once with a 6-digit code\n"
    "  kivo send --to all ./report.pdf                  Auto-detect and send a file to all peers\n"
    "  echo \"hi\" | kivo send --to all                   Pipe stdin to all paired devices\n"
    "  find . -name '*.pdf' | kivo send --to laptop -f  Pipe file paths to a specific device\n"
    "  kivo send --to laptop --to phone \"hello\"         Send to multiple specific devices\n"
    "  kivo send --to laptop --connect-timeout 15s hi   Wait up to 15s for laptop before sending\n"
    "  kivo send --resend @1 --to laptop                Re-send the latest history entry\n";
constexpr std::string_view kRecvHelp =
    "Receive from a transfer code/link, wait for incoming synced content, or list received items.\n"
    "\n"
    "Usage:\n"
    "  kivo recv <code|link> [-o DIR|-] [-c|--copy] [--json]\n"
    "  kivo recv --wait [flags]\n"
    "  kivo recv [list] [--json]\n"
    "  kivo recv show <id> [part]\n"
    "  kivo recv dismiss <id>\n"
    "\n"
    "Aliases:\n"
    "  r\n"
    "\n"
    "Wait Mode Flags (--wait / -w):\n"
    "  -w, --wait           Wait for the next incoming synced item and exit after receiving it\n"
    "  --type KIND          Only match incoming items of kind: text, image, or file\n"
    "  --from DEVICE        Only match incoming items from a specific paired device (ID or name)\n"
    "  -o, --out DIR|-      Save received files/images to DIR (default: cwd) or stream to stdout (-)\n"
    "  -c, --copy           Copy the received text or exported file path to the terminal clipboard (OSC 52)\n"
    "  --timeout DUR        Maximum time to wait (e.g. 30s, 2m)\n"
    "  --json               Output structured JSON to stdout\n"
    "\n"
    "Examples:\n"
    "  kivo recv 482913                                 Receive from a 6-digit transfer code\n"
    "  kivo recv 482913 -o ./downloads -c               Receive, export files, and copy path via OSC 52\n"
    "  kivo recv --wait --copy                          Wait for next synced clip and copy to terminal clipboard\n"
    "  kivo recv -w --type file -o ./inbox              Wait for a synced file and save it to ./inbox\n"
    "  kivo recv -w --from laptop --type text           Wait for text from laptop (pipe-safe stdout)\n"
    "  kivo recv list                                   List transient received items\n";
// Serves three outcomes: exit 0 on standard output when help is asked for, and exit 1 on standard
// error both for a bare `kivo plugin` and for an unknown plugin command.
constexpr std::string_view kPluginHelp =
    "usage: kivo plugin <command>\n"
    "\n"
    "  install <url> [--ref REF] [--path DIR] [--mirror URL] [--build] [--replace] [--enable]\n"
    "  instance add <implementation> <id>  create a disabled instance with independent settings\n"
    "  list                show installed and configured plugins\n"
    "  enable <id>         enable at the next service restart\n"
    "  disable <id>        disable at the next service restart\n"
    "  uninstall <id>      remove a GitHub installation\n"
    "  rollback <id>       select the previous installed commit\n"
    "  settings show <id>  print the Schema and redacted settings\n"
    "  settings save <id> <json-file|->  read {\"values\":{...}} from a file or stdin\n"
    "\n"
    "A Lua plugin is a directory holding spec.toml and its script. Put it under\n"
    "the plugins directory (see 'kivo plugin list') and it shows up here, but it\n"
    "does not run until it is enabled. Enabling takes effect when kivod restarts.\n";
// `profile list -h` is expected to print this same group text, so an edit here covers the
// subcommand too.
constexpr std::string_view kProfileHelp =
    "List and inspect local kivo profiles.\n"
    "\n"
    "Usage:\n"
    "  kivo profile [command] [flags]\n"
    "\n"
    "Commands:\n"
    "  list, ls [--json]    List local profiles and their daemon status (default)\n"
    "  path                 Print the active profile directory path\n"
    "\n"
    "Examples:\n"
    "  kivo profile list\n"
    "  kivo --profile work profile path\n";

// Compares whole outputs, so one changed space in a help text fails here. The rows reach a text by
// different roads: as a help topic, by a help flag after the command, a subcommand or a plain word
// as in `s x -h`, and by the "help" word as in `history help`.
TEST_F(KivoProcess, HelpTextsAreTheirExactTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string_view text;
  } cases[] = {
      {{"help", "history"}, kHistoryHelp}, {{"history", "--help"}, kHistoryHelp}, {{"history", "help"}, kHistoryHelp},
      {{"h", "-h"}, kHistoryHelp},         {{"history", "list", "-h"}, kHistoryHelp},
      {{"send", "--help"}, kSendHelp},     {{"help", "s"}, kSendHelp},           {{"s", "x", "-h"}, kSendHelp},
      {{"recv", "--help"}, kRecvHelp},     {{"help", "recv"}, kRecvHelp},        {{"r", "-h"}, kRecvHelp},
      {{"plugin", "--help"}, kPluginHelp}, {{"help", "plugin"}, kPluginHelp},    {{"plugin", "list", "-h"}, kPluginHelp},
      {{"profile", "help"}, kProfileHelp}, {{"profile", "--help"}, kProfileHelp}, {{"help", "profile"}, kProfileHelp},
      {{"profile", "list", "-h"}, kProfileHelp},
  };
  // Help needs no initialised profile; the plug-in command's own "help"
  // word is an ordinary command and does (see below).
  for (const auto& c : cases) {
    auto r = Kivo(c.args);
    std::string line;
    for (const auto& a : c.args) line += " " + a;
    EXPECT_EQ(r.code, 0) << line;
    EXPECT_EQ(r.out, c.text) << line;
    EXPECT_EQ(r.err, "") << line;
  }
  Initialize();
  auto word = Kivo({"plugin", "help"});
  EXPECT_EQ(word.code, 0);
  EXPECT_EQ(word.out, kPluginHelp);
  // Refusals carry the same texts, without their final line feed.
  auto trimmed = [](std::string_view t) { return std::string(t.substr(0, t.size() - 1)); };
  // A bare `kivo plugin` prints its help as the error text and exits with 1, as the error is not
  // classed as a usage error. An unknown send flag is, and exits with 2.
  auto plugin = Kivo({"plugin"});
  EXPECT_EQ(plugin.code, 1);
  EXPECT_EQ(plugin.err, "error: " + trimmed(kPluginHelp) + "\n");
  auto unknown = Kivo({"plugin", "frob"});
  EXPECT_EQ(unknown.code, 1);
  // One line feed separates message and help here, but two do in the send case below. Report adds
  // the final one itself, which is why the texts are trimmed before they are compared.
  EXPECT_EQ(unknown.err, "error: unknown plugin command \"frob\"\n" + trimmed(kPluginHelp) + "\n");
  auto send = Kivo({"send", "--frob"});
  EXPECT_EQ(send.code, 2);
  EXPECT_EQ(send.err, "error: flag provided but not defined: -frob\n\n" + trimmed(kSendHelp) + "\n");
}

// Initialize is not called, so the profile has no state file and `send` is stopped at the gate
// before any client is made.
TEST_F(KivoProcess, InitialisationGate) {
  auto r = Kivo({"send", "x"});
  EXPECT_EQ(r.code, 6);
  EXPECT_EQ(r.err,
            "error: profile is not initialized yet; run `kivo init` to get started (or `kivo migrate` to import Kivo v1 "
            "history)\n");
  // The refusal keeps code 6 in JSON, and the commands to run next have keys of their own, so a
  // script need not take the message apart.
  auto j = Kivo({"--json", "send", "x"});
  EXPECT_EQ(j.code, 6);
  auto obj = nlohmann::json::parse(j.err);
  EXPECT_EQ(obj["reason"], "migration_required");
  EXPECT_EQ(obj["next_command"], "kivo init");
  EXPECT_EQ(obj["initialize_command"], "kivo init --json");
  // Exempt commands still work on an uninitialised profile.
  for (auto args : std::vector<std::vector<std::string>>{
           {"send", "-h"}, {"daemon", "status"}, {"daemon", "stop"}, {"profile", "list"}, {"profile", "path"}}) {
    // send is not on the exempt list: `send -h` succeeds because Run answers the help flag before
    // it reaches the gate. The other four rows are exempt by name.
    EXPECT_EQ(Kivo(args).code, 0) << args[0] << " " << args[1];
  }
  EXPECT_NE(Kivo({"doctor"}).code, 6);
}

// Stopping a daemon that is not running counts as success, in text and in JSON, and must not start
// one on the way: the last check looks for a socket left in the profile directory.
TEST_F(KivoProcess, LocalCommandsNeverReachTheService) {
  Initialize();
  auto stop = Kivo({"daemon", "stop"});
  EXPECT_EQ(stop.code, 0);
  EXPECT_EQ(stop.out, "daemon is not running (profile custom)\n");
  auto js = Kivo({"daemon", "stop", "--json"});
  EXPECT_EQ(nlohmann::json::parse(js.out),
            (nlohmann::json{{"directory", home_.path() + "/profile"}, {"profile", "custom"}, {"running", false},
                            {"stopped", false}}));
  EXPECT_FALSE(std::filesystem::exists(home_.path() + "/profile/kivo.sock"));
}

// Calls Classify directly, without a process or a profile. The longest run of words that names a
// leaf wins and the rest become arguments: `dev logs level debug` gives "dev logs level" with
// {debug}, while `profile xyz` falls back to "profile" with {xyz}.
TEST(Classify, AliasesLongestMatchAndConditionalFlag) {
  // The requirement can depend on the arguments. For "history action", -apply and --apply=1 raise
  // it to service+clipboard, but --apply after "--" is plain data and does not; --help lowers
  // "device list" to local. Run compares this string with "local" to choose the client.
  struct Case {
    std::vector<std::string> words;
    std::string leaf, requirement;
    std::vector<std::string> args;
  } cases[] = {
      {{"device", "ls"}, "device list", "service", {}},
      {{"history", "rm", "4f2a"}, "history delete", "service", {"4f2a"}},
      {{"profile", "ls"}, "profile list", "local", {}},
      {{"s", "hello"}, "send", "service", {"hello"}},
      {{"h", "list"}, "history list", "service", {}},
      {{"profile", "xyz"}, "profile", "local", {"xyz"}},
      {{"history", "action", "4f2a", "refresh", "--apply=1"}, "history action", "service+clipboard",
       {"4f2a", "refresh", "--apply=1"}},
      {{"history", "action", "4f2a", "-apply"}, "history action", "service+clipboard", {"4f2a", "-apply"}},
      {{"history", "action", "4f2a", "--", "--apply"}, "history action", "service", {"4f2a", "--", "--apply"}},
      {{"device", "list", "--help"}, "device list", "local", {"--help"}},
      {{"dev", "logs", "level", "debug"}, "dev logs level", "service", {"debug"}},
      {{"send", "--", "-p", "x"}, "send", "service", {"--", "-p", "x"}},
  };
  for (const auto& c : cases) {
    // Splits the words as Run does, the first as the command and the others as its tail, so each
    // row needs at least one word.
    std::vector<std::string> rest(c.words.begin() + 1, c.words.end());
    auto r = Classify(c.words[0], rest);
    ASSERT_TRUE(r) << c.words[0];
    EXPECT_EQ(r->leaf.name, c.leaf);
    EXPECT_EQ(r->leaf.requirement, c.requirement) << c.leaf;
    EXPECT_EQ(r->args, c.args) << c.leaf;
  }
}

// Unknown subcommands differ by group: "daemon frob" falls back to the daemon text, but "service
// frob" has none. An empty result matters in Run, which then leaves -h to the command itself.
TEST(Help, LookupAndCapabilities) {
  EXPECT_EQ(HelpForCommand("daemon restart"), DaemonSubHelp("restart"));
  EXPECT_EQ(HelpForCommand("daemon frob"), HelpForCommand("daemon"));
  EXPECT_EQ(HelpForCommand("dev logs level"), HelpForCommand("dev"));
  EXPECT_FALSE(HelpForCommand("config path"));
  EXPECT_FALSE(HelpForCommand("service frob"));
  // The first argument is the observe state, the second the apply state. If just one is available,
  // the summary names it and gives the other's state. "unavailable" twice has its own wording, and
  // denied with unavailable is spelled out in full.
  EXPECT_EQ(CapabilitiesView("available", "available").summary, "available (observe + apply)");
  EXPECT_EQ(CapabilitiesView("available", "unavailable").summary, "observe only (apply: unavailable)");
  EXPECT_EQ(CapabilitiesView("denied", "available").summary, "apply only (observe: denied)");
  EXPECT_EQ(CapabilitiesView("unavailable", "unavailable").summary, "unavailable (headless)");
  EXPECT_EQ(CapabilitiesView("denied", "unavailable").summary, "observe=denied, apply=unavailable");
  // Every text ends with one line feed and follows the "Usage:" layout.
  for (const char* n : {"api", "dev", "dev logs", "recv", "send", "init", "pair", "cloud", "config", "doctor", "status",
                        "daemon", "device", "plugin", "migrate", "profile", "service", "channel", "history",
                        "completion"}) {
    auto t = HelpForCommand(n);
    // Ends the test before t is dereferenced, which an empty optional does not allow.
    ASSERT_TRUE(t) << n;
    EXPECT_EQ(t->back(), '\n') << n;
    // Together with the check above, this pins exactly one final line feed. A one-character text
    // would make substr throw, since 1 - 2 wraps round to a huge offset.
    EXPECT_NE(t->substr(t->size() - 2), "\n\n") << n;
  }
}

}  // namespace
}  // namespace kivo::cli
