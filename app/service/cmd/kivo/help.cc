/*
 * Builds the help pages, exit code labels and clipboard capability summary for the kivo command
 * line as strings, printing nothing itself. HelpForCommand maps a command name to a page builder
 * in the unnamed namespace, and those builders join fixed prose with rows laid out by Table,
 * AtColumn or Lines. DaemonSubHelp covers the daemon subcommands and falls back to the general
 * daemon page. CapabilitiesViewOf pulls two state strings out of JSON and leaves the wording to
 * CapabilitiesView. The functions share no mutable state, so they can be called in any order.
 */
#include "app/service/cmd/kivo/help.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

namespace kivo::cli {
namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

// Entries indented by two blanks; descriptions start in one column, two
// blanks after the longest entry up to `widest` (longer entries get one
// blank). Continuation rows have an empty entry.
std::string Table(const Rows& rows, size_t widest = 0) {
  // The width has to be known before the first row is written, hence one pass to measure and a
  // second to write. Sizes are byte counts, so columns line up on screen for ASCII entries;
  // multi-byte text would shift them.
  size_t w = 0;
  for (const auto& [e, d] : rows) {
    // An entry over `widest` is left out of the measurement so that one long row does not push the
    // whole column right. If no entry fits, w stays 0 and each non-empty entry is followed by a
    // single blank.
    if (widest == 0 || e.size() <= widest) w = std::max(w, e.size());
  }
  std::string out;
  for (const auto& [e, d] : rows) {
    out += "  " + e;
    // A row with an empty description matches neither branch and ends right after its entry,
    // without trailing blanks. A continuation row gets w + 2 blanks on top of the indent, the same
    // offset w + 4 that ordinary rows reach.
    if (!d.empty() && e.empty()) {
      out += std::string(w + 2, ' ');
      out += d;
    } else if (!d.empty()) {
      // The size test also guards the subtraction: both operands are unsigned, so an entry longer
      // than w would wrap round to a huge blank count.
      out += std::string(e.size() <= w ? w - e.size() + 2 : 1, ' ');
      out += d;
    }
    out += "\n";
  }
  return out;
}

// Entries indented by two blanks, descriptions starting at character offset
// `column` of the line (the texts that name their columns); continuation
// rows have an empty entry. An entry too long for the column keeps two
// blanks before its description.
std::string AtColumn(size_t column, const Rows& rows) {
  std::string out;
  for (const auto& [e, d] : rows) {
    std::string line = "  " + e;
    // `column` counts the two-blank indent as well. With column 23 and "-w, --wait" the line is 12
    // long and gets 11 blanks. The comparison keeps at least two blanks and stops the unsigned
    // subtraction from wrapping when the entry runs past the column.
    line.append(line.size() + 2 <= column ? column - line.size() : 2, ' ');
    out += line + d + "\n";
  }
  return out;
}

// Each element becomes one output row; there is no wrapping, so long sentences must be split by
// the caller. Pass the strings in a single pair of braces: with a doubled pair, two literals would
// be read as the iterator range of one string.
std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += "  " + l + "\n";
  return out;
}

std::string ApiText() {
  // The pages rely on the helpers returning std::string: a literal can be added to that, but two
  // literals cannot be added to each other. Neighbouring literals must therefore be left adjacent,
  // without a plus, for the compiler to join them.
  return "Manage the bearer token for the external clipboard API.\n\nUsage:\n" +
         Lines({"kivo api token show", "kivo api token rotate"}) +
         "\nThe commands use the selected profile and never start a daemon.\n";
}

// The longest entry here, "logs level [LEVEL] [--target ...]", has 33 characters, so descriptions
// start at offset 37. A longer command added to this list moves the column for all rows, because
// no `widest` is given.
std::string DevText() {
  return "Development, inspection, and diagnostic commands.\n\nUsage:\n  kivo dev <command> [flags]\n\nCommands:\n" +
         Table({{"watch", "Stream live daemon events"},
                {"capabilities", "Print Engine clipboard capabilities (JSON)"},
                {"submission <request-id>", "Inspect a recent explicit submission (JSON)"},
                {"cache [--json]", "Inspect managed file cache state"},
                {"logs level [LEVEL] [--target ...]", "Inspect or temporarily override log level"},
                {"logs export [--output FILE]", "Export local log archive offline"},
                {"diagnostics telemetry", "Inspect local telemetry status (JSON)"},
                {"copy [TEXT | -f FILE...]", "Write to system clipboard via desktop adapter"},
                {"paste", "Read system clipboard via desktop adapter"}});
}

// HelpForCommand picks this page for "dev logs" and "dev logs help" only; other names starting
// with "dev " get the general page from DevText.
std::string DevLogsText() {
  return "Usage:\n" +
         Lines({"kivo dev logs level [debug|info|warn|error|reset] [--target local|remote] [--for 15m]",
                "kivo dev logs export [--output FILE]"});
}

// The flags and the examples use separate fixed columns, 23 and 51, so a long example does not
// push the flag descriptions to the right. A new entry keeps the alignment if it is at most column
// - 4 characters long: 19 for flags, 47 for examples.
std::string RecvText() {
  return "Receive from a transfer code/link, wait for incoming synced content, or list received items.\n\nUsage:\n" +
         Lines({"kivo recv <code|link> [-o DIR|-] [-c|--copy] [--json]", "kivo recv --wait [flags]",
                "kivo recv [list] [--json]", "kivo recv show <id> [part]", "kivo recv dismiss <id>"}) +
         "\nAliases:\n  r\n\nWait Mode Flags (--wait / -w):\n" +
         AtColumn(23, {{"-w, --wait", "Wait for the next incoming synced item and exit after receiving it"},
                       {"--type KIND", "Only match incoming items of kind: text, image, or file"},
                       {"--from DEVICE", "Only match incoming items from a specific paired device (ID or name)"},
                       {"-o, --out DIR|-", "Save received files/images to DIR (default: cwd) or stream to stdout (-)"},
                       {"-c, --copy", "Copy the received text or exported file path to the terminal clipboard (OSC 52)"},
                       {"--timeout DUR", "Maximum time to wait (e.g. 30s, 2m)"},
                       {"--json", "Output structured JSON to stdout"}}) +
         "\nExamples:\n" +
         AtColumn(51, {{"kivo recv 482913", "Receive from a 6-digit transfer code"},
                       {"kivo recv 482913 -o ./downloads -c", "Receive, export files, and copy path via OSC 52"},
                       {"kivo recv --wait --copy", "Wait for next synced clip and copy to terminal clipboard"},
                       {"kivo recv -w --type file -o ./inbox", "Wait for a synced file and save it to ./inbox"},
                       {"kivo recv -w --from laptop --type text", "Wait for text from laptop (pipe-safe stdout)"},
                       {"kivo recv list", "List transient received items"}});
}

// --file, --text and --png are described twice, under input detection and again under flags, so a
// change to one of them needs both rows edited. The longest example, the one starting with "find",
// has 47 characters and exactly fills column 51: 2 for the indent, 47 for the entry, 2 blanks.
std::string SendText() {
  return "Send text, files, directories, or a PNG image.\n\nUsage:\n" +
         Lines({"kivo send [flags] [text|path...]", "kivo s [flags] [text|path...]"}) + "\nModes:\n" +
         AtColumn(24, {{"Without --to", "Create a temporary one-time transfer (6-digit code + link)"},
                       {"With --to TARGET", "Sync directly to paired devices (all, or repeatable device name/ID)"},
                       {"With --resend REF", "Re-send an existing history entry (ID or @N; defaults to --to all)"}}) +
         "\nInput Detection:\n" +
         AtColumn(24, {{"Automatic (default)", "An existing file/directory path is sent as a file; other text is sent"},
                       {"", "as plaintext; omitted input reads UTF-8 text from stdin"},
                       {"-f, --file", "Send file/directory paths from arguments, or one path per stdin line"},
                       {"--text", "Force positional input to be sent as literal text"},
                       {"--png PATH", "Send a PNG image file"}}) +
         "\nFlags:\n" +
         AtColumn(28, {{"--to TARGET", "Target paired device (all, name, or ID; repeatable / comma-separated)"},
                       {"-f, --file", "Send files or directories (directories require --to)"},
                       {"--text", "Force positional input as literal text"},
                       {"--png PATH", "Send a PNG image file"},
                       {"--resend REF", "Re-send an existing history entry by ID or @N"},
                       {"--connect-timeout DUR", "Wait up to DURATION for target(s) before dispatch (e.g. 15s, 0 to skip)"},
                       {"--request-id KEY", "Idempotency key for scripted retries (with --to or --resend)"},
                       {"--json", "Output result as JSON"},
                       {"-h, --help", "Show this help"}}) +
         "\nExamples:\n" +
         AtColumn(51, {{"kivo send \"hello\"", "Share once with a 6-digit code"},
                       {"kivo send --to all ./report.pdf", "Auto-detect and send a file to all peers"},
                       {"echo \"hi\" | kivo send --to all", "Pipe stdin to all paired devices"},
                       {"find . -name '*.pdf' | kivo send --to laptop -f", "Pipe file paths to a specific device"},
                       {"kivo send --to laptop --to phone \"hello\"", "Send to multiple specific devices"},
                       {"kivo send --to laptop --connect-timeout 15s hi", "Wait up to 15s for laptop before sending"},
                       {"kivo send --resend @1 --to laptop", "Re-send the latest history entry"}});
}

// Flags go through Table, whose column follows the longest flag: "--discard-pending" has 17
// characters, which puts descriptions at offset 21. The examples have no descriptions and so need
// only Lines.
std::string InitText() {
  return "Initialize a kivo profile for first use.\n\nUsage:\n" +
         Lines({"kivo init [flags]", "kivo --profile <name> init [flags]"}) + "\nFlags:\n" +
         Table({{"--name NAME", "Set this device's display name in config.toml"},
                {"--fresh", "Start a fresh empty profile even if Kivo v1 data is found"},
                {"--discard-pending", "With --fresh, abandon a pending/partial v1 import and unlock the profile"},
                {"--json", "Output result as JSON"},
                {"-h, --help", "Show this help"}}) +
         "\nExamples:\n" +
         Lines({"kivo init", "kivo --profile work init --name \"Work Laptop\"", "kivo init --fresh",
                "kivo init --fresh --discard-pending"});
}

// The behaviour paragraphs are wrapped by hand, with a sentence running on across elements of the
// list. Rewording one element may mean moving words between its neighbours to keep the rows even.
std::string PairText() {
  return "Pair another device interactively using a 6-digit code, QR code, ticket, or pending request.\n\n"
         "Usage:\n  kivo pair [CODE|TICKET] [--backend ID] [--no-qr]\n\nBehavior:\n" +
         Lines({"Without arguments in a terminal, guides you to review pending requests, show a",
                "6-digit code with a QR code, or enter a code or ticket from another device.",
                "With a 6-digit code or a kivo-pair: ticket, connects, shows the full fingerprint",
                "for review and waits for both sides to approve and connect."}) +
         "\nFlags:\n" +
         Table({{"--backend ID", "Select a specific sync backend instance"},
                {"--no-qr", "Do not render a terminal QR code when showing a pairing code"},
                {"-h, --help", "Show this help"}}) +
         "\nExamples:\n" + Lines({"kivo pair", "kivo pair 123456", "kivo pair kivo-pair:..."});
}

// The two tables are measured separately, so their columns differ: commands are at most 6
// characters and describe at offset 10, while "--cloud-url URL" with 15 puts the flags at offset
// 19. The default origin is formatted in from kDefaultCloudOrigin, so the page follows that
// constant instead of repeating its value.
std::string CloudText() {
  return "Sign in to Kivo Cloud and manage Cloud-backed features (such as Rizizo Reriv).\n\n"
         "Usage:\n  kivo cloud <command> [flags]\n\nCommands:\n" +
         Table({{"login", "Sign in to Kivo Cloud in the browser and unlock Cloud services"},
                {"status", "Show current Kivo Cloud account status"},
                {"logout", "Sign out of Kivo Cloud and clear local session credentials"}}) +
         "\nFlags:\n" +
         Table({{"--cloud-url URL",
                 fmt::format("Override Kivo Cloud origin (default $KIVO_CLOUD_URL or {})", kDefaultCloudOrigin)},
                {"--no-browser", "Print the sign-in URL instead of launching the system browser (login)"},
                {"--no-relay", "Sign in to Cloud without automatically enabling Rizizo Reriv (login)"},
                {"--keep-relay", "Keep local Rizizo Reriv settings after signing out (logout)"},
                {"--json", "Output result as JSON (never includes raw tokens or credentials)"},
                {"-h, --help", "Show this help"}}) +
         "\nExamples:\n" + Lines({"kivo cloud login", "kivo cloud status", "kivo cloud logout"});
}

// Usage lines carry descriptions here, so they go through Table instead of Lines. In the
// device_name example the outer single quotes are for the shell and the inner double quotes belong
// to the TOML string; without the outer pair the shell would strip the inner one. The boolean
// example needs no quotes.
std::string ConfigText() {
  return "View and update profile configuration (config.toml).\n\nUsage:\n" +
         Table({{"kivo config [--json]", "Print effective configuration"},
                {"kivo config path", "Print config.toml file path (local)"},
                {"kivo config set <key> <TOML-value>", "Update one setting (validated & saved)"},
                {"kivo config apply <file>", "Replace config.toml from a file"}}) +
         "\nExamples:\n" +
         Lines({"kivo config path", "kivo config set device_name '\"Work Laptop\"'",
                "kivo config set sync.directories.automatic true"});
}

// The table is as wide as "-h, --help", 10 characters, so "--json" is followed by 6 blanks and
// both descriptions start at offset 14.
std::string DoctorText() {
  return "Run read-only diagnostics on the active profile and daemon.\n\nUsage:\n  kivo doctor [flags]\n\nFlags:\n" +
         Table({{"--json", "Output checks as JSON"}, {"-h, --help", "Show this help"}}) +
         "\nExamples:\n" + Lines({"kivo doctor", "kivo --profile work doctor --json"});
}

// The behaviour lines promise that the command does not start a daemon. They are fixed text with
// no link to the command's logic, so a change in that logic has to be carried over here by hand.
std::string StatusText() {
  return "Show active profile, daemon state, device identity, and paired peers.\n\nUsage:\n  kivo status [--json]\n\nBehavior:\n" +
         Lines({"Probes the local socket without starting a temporary kivod.",
                "When the daemon is stopped, prints profile and daemon status immediately."}) +
         "\nFlags:\n" + Table({{"--json", "Output status as JSON"}, {"-h, --help", "Show this help"}});
}

// Besides being the page for "daemon" itself, this is what DaemonSubHelp returns for a subcommand
// it does not know. The flags shown per subcommand are repeated there in separate literals, so
// both places need the same edit.
std::string DaemonText() {
  return "Manage the background kivod service for the active profile.\n\nUsage:\n  kivo daemon <command> [flags]\n\nCommands:\n" +
         Table({{"start [--foreground] [--json]", "Start kivod in the background (or foreground)"},
                {"stop [--json]", "Stop a running standalone kivod"},
                {"restart [--json]", "Restart standalone kivod"},
                {"status [--json]", "Show daemon state without starting a service"},
                {"logs [-n LINES] [-f|--follow]", "Show daemon log output"}}) +
         "\nExamples:\n" +
         Lines({"kivo daemon start", "kivo daemon status", "kivo daemon restart", "kivo --profile work daemon start"});
}

// The 37 passed as `widest` is the length of the "rename" entry, the longest one meant to set the
// column, so descriptions start at offset 41. The "add" entry has 42 characters, is left out of
// the measurement and gets one blank, which puts its description at offset 45. Lengthening
// "rename" without raising the limit would drop it from the measurement too, and the column would
// shrink to fit the next longest entry.
std::string DeviceText() {
  return "Pair, approve, and manage trusted devices.\n\nUsage:\n  kivo device <command> [flags]\n\nCommands:\n" +
         Table({{"add [CODE|TICKET] [--backend ID] [--no-qr]", "Show a pairing code (with QR), or join with a code/ticket"},
                {"list [--refresh] [--json]", "List paired and waiting devices"},
                {"addr [--backend ID]", "Print this device's pairing address (secret)"},
                {"approve [id] [fingerprint]", "Review and approve a pending request (interactive in TTY)"},
                {"reject <id>", "Reject a waiting device"},
                {"rename <id> [NAME] [--clear] [--json]", "Set or clear a custom display name for a device"},
                {"remove <id>", "Forget a paired device"},
                {"path pause|resume|remove|policy ...", "Manage one sync path binding"},
                {"backends [--json]", "List configured sync backends"},
                {"suggest [list|pair|ignore|restore]", "Manage devices vouched for by paired devices"}},
               37) +
         "\nExamples:\n" +
         Table({{"kivo device add", "Start the pairing wizard"},
                {"kivo device add --no-qr", "Show a pairing code"},
                {"kivo device add 123456", "Pair with a 6-digit code"},
                {"kivo device approve", "Approve a waiting device interactively"},
                {"kivo device list --refresh", "List devices after refreshing connections"},
                {"kivo device rename <id> \"Desk\"", "Rename a device"}}) +
         "\nPairing:\n" +
         Lines({"In a terminal, both the code issuer and the joining device display the full",
                "8-group fingerprint. Compare all 8 groups, then press y to approve, r to reject",
                "or n to decide later. Scripted approval: kivo device approve <id> <fingerprint>.",
                "kivo daemon start keeps a service running in the background."});
}

// Printed by "kivo plugin help" too and carried by its refusals; its
// columns are its own, not the common column.
std::string PluginText() {
  // The columns are spaced by hand inside the literals, so a new row must be aligned by eye. The
  // text holds literal braces in the "settings save" row; passing it through fmt as a format
  // string would make them count as replacement fields unless they were doubled.
  return "usage: kivo plugin <command>\n\n"
         "  install <url> [--ref REF] [--path DIR] [--mirror URL] [--build] [--replace] [--enable]\n"
         "  instance add <implementation> <id>  create a disabled instance with independent settings\n"
         "  list                show installed and configured plugins\n"
         "  enable <id>         enable at the next service restart\n"
         "  disable <id>        disable at the next service restart\n"
         "  uninstall <id>      remove a GitHub installation\n"
         "  rollback <id>       select the previous installed commit\n"
         "  settings show <id>  print the Schema and redacted settings\n"
         "  settings save <id> <json-file|->  read {\"values\":{...}} from a file or stdin\n\n"
         "A Lua plugin is a directory holding spec.toml and its script. Put it under\n"
         "the plugins directory (see 'kivo plugin list') and it shows up here, but it\n"
         "does not run until it is enabled. Enabling takes effect when kivod restarts.\n";
}

// The exit codes in the notes restate in shorter words what ExitCodeLabel returns for 0 to 3, and
// the line about unrelated commands corresponds to its code 6. Nothing ties the two together, so a
// renumbering has to be made in both.
std::string MigrateText() {
  return "Import Kivo v1 history offline into a v2 profile.\n\nUsage:\n  kivo migrate [flags]\n\nFlags:\n" +
         Table({{"--source DIR", "v1 data directory (default: pending source or local desktop profile)"},
                {"--target DIR", "v2 data directory (default: KIVO_HOME or active profile)"},
                {"--service NAME", "Old credential service (default: Kivoria)"},
                {"--dry-run", "Read and verify v1 content without writing target"},
                {"--passphrase-stdin", "Read one passphrase line from stdin (never pass in args/env)"},
                {"--initialize-empty", "Initialize an empty profile when no v1 source exists"},
                {"--json", "Emit JSON progress and final report"},
                {"-h, --help", "Show this help"}}) +
         "\nNotes:\n" +
         Lines({"Back up the Kivo v1 data and stop Kivo v1 and kivod for the target profile first.",
                "Migrates history, favorites (as the tag \"favorite\"), unset display name, theme, analytics, tag layout and shortcut preferences.",
                "Favorites kept only in the legacy form are reported as a partial warning.",
                "Device identities, pairings and network settings do not migrate.",
                "Without v1 data, run `kivo init` (or `kivo init --fresh`).",
                "Unrelated commands exit 6 (migration_required) until initialization completes.",
                "Exit codes: 0 complete/ready, 3 partial (rerun to resume), 1 failed, 2 usage."});
}

// Column 23 is fixed, so the shorter "path" row lines up with "list, ls [--json]": that entry ends
// at offset 19 and gets 4 blanks, while "path" ends at 6 and gets 17.
std::string ProfileText() {
  return "List and inspect local kivo profiles.\n\nUsage:\n  kivo profile [command] [flags]\n\nCommands:\n" +
         AtColumn(23, {{"list, ls [--json]", "List local profiles and their daemon status (default)"},
                       {"path", "Print the active profile directory path"}}) +
         "\nExamples:\n" + Lines({"kivo profile list", "kivo --profile work profile path"});
}

// The closing prose is one literal with its own line breaks and no indent, unlike the rows that
// come from Lines.
std::string ServiceText() {
  return "Manage login startup for kivod in the active profile.\n\nUsage:\n" +
         Lines({"kivo service enable [--json]", "kivo service status [--json]", "kivo service disable [--json]"}) +
         "\nEnable registers the current kivod for future logins. Run it again after moving\n"
         "the installation. Disable removes the login entry and keeps your profile data.\n";
}

// The "pair" entry, at 35 characters, sets the column, so descriptions start at offset 39.
// HelpForCommand returns this page for names beginning with "channel " as well as for the bare
// command.
std::string ChannelText() {
  return "Pair and manage external clipboard channels.\n\nUsage:\n  kivo channel <command> [flags]\n\nCommands:\n" +
         Table({{"pair <instance> [--resume] [--json]", "Pair an external clipboard channel"},
                {"add <instance> <name> [--json]", "Register a named local channel on an instance"},
                {"pause <id> <revision> [--json]", "Pause syncing for a channel"},
                {"resume <id> <revision> [--json]", "Resume syncing for a channel"},
                {"remove <id> <revision>", "Remove an external channel"}}) +
         "\nExamples:\n" + Lines({"kivo channel pair telegram", "kivo channel pair telegram --resume"});
}

// This text keeps its own columns (the send and action rows run past the
// others; "use" and "expire" stand apart) and is printed as it reads here.
std::string HistoryText() {
  // The "action" row is split over two source literals with no newline between them, so it prints
  // as one line ending in "list them)". Adding a newline at the split would break the row in two.
  return "usage: kivo history <command>   (alias: kivo h)\n"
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
         "  action <ref> [key] [--apply] [--request-id KEY]         run a plugin action on a history entry (no key: "
         "list them)\n"
         "\n"
         "<ref> is an entry id or @N, the Nth newest (@1 is the latest).\n";
}

// The command substitutions for bash and zsh are shown inside double quotes because eval needs the
// script's line breaks; unquoted, bash would split the output into words and join them with
// blanks. Fish gets a pipe into source instead.
std::string CompletionText() {
  return "Generate shell completion scripts for bash, zsh, or fish.\n\nUsage:\n  kivo completion <bash|zsh|fish>\n\nSetup:\n" +
         Table({{"bash", "eval \"$(kivo completion bash)\""},
                {"zsh", "eval \"$(kivo completion zsh)\""},
                {"fish", "kivo completion fish | source"}});
}

}  // namespace

// Works on its own copy, so the caller's string is untouched. "a\n\n" becomes "a", and text made
// of newlines alone ends up empty, where the emptiness test stops the loop before back() would be
// undefined. Only '\n' is removed: a blank or '\r' at the end stops the trimming.
std::string TrimTrailingNewlines(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Expects the name without the leading "daemon " and compares it whole, so "logs" finds its own
// text while "logs -n" gets the general page. The fallback means a caller cannot tell an unknown
// subcommand from the result.
std::string DaemonSubHelp(std::string_view sub) {
  if (sub == "logs") return "Usage: kivo daemon logs [-n LINES] [-f|--follow]\n\nPrint the tail of the daemon log file.\n";
  if (sub == "stop") return "Usage: kivo daemon stop [--json]\n\nStop the running standalone kivod service for the active profile.\n";
  if (sub == "start") return "Usage: kivo daemon start [--foreground] [--json]\n\nStart the background kivod service for the active profile.\n";
  if (sub == "status") return "Usage: kivo daemon status [--json]\n\nInspect daemon state without starting a temporary service.\n";
  if (sub == "restart") return "Usage: kivo daemon restart [--json]\n\nRestart the standalone kivod service.\n";
  return DaemonText();
}

// Exact names are tested first and prefixes last, so a name with a page of its own, such as "dev
// logs", is settled before "dev " can claim it. A new specific page must therefore go above the
// prefix tests. The result is nullopt when no page fits, which leaves the reply to the caller.
std::optional<std::string> HelpForCommand(std::string_view n) {
  // substr cuts the length down to what is there, so a name shorter than the prefix simply
  // compares unequal and needs no length check.
  auto starts = [&](std::string_view p) { return n.substr(0, p.size()) == p; };
  // The api names are listed in full and have no prefix test below, so "api token" finds the page
  // but any other name starting with "api " gives nullopt. The cloud and service names work the
  // same way.
  if (n == "api" || n == "api token" || n == "api token show" || n == "api token rotate") return ApiText();
  if (n == "dev" || n == "dev help") return DevText();
  if (n == "dev logs" || n == "dev logs help") return DevLogsText();
  if (n == "recv") return RecvText();
  if (n == "send") return SendText();
  if (n == "init") return InitText();
  if (n == "pair") return PairText();
  if (n == "cloud" || n == "cloud help" || n == "cloud login" || n == "cloud status" || n == "cloud logout") {
    return CloudText();
  }
  // Bare name only: "config path" matches nothing further down and returns nullopt, as do longer
  // forms of the other commands without a prefix test.
  if (n == "config") return ConfigText();
  if (n == "doctor") return DoctorText();
  if (n == "status") return StatusText();
  if (n == "daemon" || n == "daemon help") return DaemonText();
  if (n == "device" || n == "device help") return DeviceText();
  if (n == "plugin") return PluginText();
  if (n == "migrate") return MigrateText();
  if (n == "profile" || n == "profile help") return ProfileText();
  if (n == "service" || n == "service help" || n == "service enable" || n == "service status" ||
      n == "service disable") {
    return ServiceText();
  }
  if (n == "channel" || n == "channel help") return ChannelText();
  if (n == "history" || n == "history help") return HistoryText();
  if (n == "completion") return CompletionText();
  // The prefix includes the blank, so "daemonx" does not match. "daemon " is 7 characters, which
  // makes substr(7) the subcommand: "daemon stop" passes on "stop". The match also guarantees at
  // least 7 characters, without which substr would throw.
  if (starts("daemon ")) return DaemonSubHelp(n.substr(7));
  // From here on, the words after the command are ignored: "device list" and "device rename" get
  // the same page as "device".
  if (starts("device ")) return DeviceText();
  if (starts("channel ")) return ChannelText();
  if (starts("history ")) return HistoryText();
  if (starts("plugin ")) return PluginText();
  if (starts("profile ")) return ProfileText();
  if (starts("dev ")) return DevText();
  return std::nullopt;
}

// Codes 0 to 6 have a label; others, negative ones included, take the default branch.
// ExitCodesText lists these labels, so rewording one changes that text as well.
std::string ExitCodeLabel(int code) {
  switch (code) {
    case 0: return "Done";
    case 1: return "Operation failed";
    case 2: return "Usage or argument error";
    case 3: return "v1 migration partially completed";
    case 4: return "Committed locally, but send/pairing/stream did not complete";
    case 5: return "Command finished, but temporary kivod cleanup failed";
    case 6: return "Profile not initialized (run `kivo init` or `kivo migrate`)";
    default: return "";
  }
}

std::string ExitCodesText() {
  std::string out = "Exit codes:\n";
  // The upper limit is written out here and not derived from the switch, so a new code in
  // ExitCodeLabel appears in the list only once this limit is raised. The fixed blanks line the
  // labels up as long as codes have one digit.
  for (int c = 0; c <= 6; ++c) out += fmt::format("  {}   {}\n", c, ExitCodeLabel(c));
  return out;
}

// Both states are kept as given, and the summary is chosen from them. Only the exact word
// "available" counts as usable. For example, observe "available" with apply "denied" gives
// "observe only (apply: denied)", so the reason for the missing half stays visible.
CapabilitiesSummary CapabilitiesView(std::string_view observe, std::string_view apply) {
  // The initializers follow the member order of CapabilitiesSummary; the third is the summary,
  // left empty here and set by exactly one of the branches below.
  CapabilitiesSummary s{std::string(observe), std::string(apply), {}};
  bool o = observe == "available", a = apply == "available";
  if (o && a) {
    s.summary = "available (observe + apply)";
  } else if (o) {
    s.summary = fmt::format("observe only (apply: {})", apply);
  } else if (a) {
    // Neither side is usable from here on. The headless wording is kept for the case where both
    // say exactly "unavailable"; any other pair is shown as it came, so "denied" and "unavailable"
    // give "observe=denied, apply=unavailable".
    s.summary = fmt::format("apply only (observe: {})", observe);
  } else if (observe == "unavailable" && apply == "unavailable") {
    s.summary = "unavailable (headless)";
  } else {
    s.summary = fmt::format("observe={}, apply={}", observe, apply);
  }
  return s;
}

// Accepts JSON of any shape: a missing or non-string field leaves its string empty and raises no
// error. With {"effective":{"observe":"available"}}, apply stays empty and the summary reads
// "observe only (apply: )".
CapabilitiesSummary CapabilitiesViewOf(const nlohmann::json& caps) {
  std::string observe, apply;
  // The order of the tests matters. On a const json, operator[] with an absent key is undefined
  // and on a non-object it throws, so the key has to be confirmed before it is read.
  if (caps.is_object() && caps.contains("effective") && caps["effective"].is_object()) {
    const auto& e = caps["effective"];
    // get<std::string>() throws on other JSON types, so a null or a number is skipped by the type
    // test before it gets there.
    if (e.contains("observe") && e["observe"].is_string()) observe = e["observe"].get<std::string>();
    if (e.contains("apply") && e["apply"].is_string()) apply = e["apply"].get<std::string>();
  }
  return CapabilitiesView(observe, apply);
}

}  // namespace kivo::cli
