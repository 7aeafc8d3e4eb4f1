// kivo history list|show|delete|tag|expire|export: browsing and editing
// the service's clipboard history with references such as @1.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include <fmt/format.h>

#include "app/service/cmd/kivo/cli_errors.h"
#include "app/service/cmd/kivo/content_sink.h"
#include "app/service/cmd/kivo/data_cmd.h"
#include "app/service/cmd/kivo/goformat.h"
#include "app/service/cmd/kivo/help.h"
#include "app/service/cmd/kivo/prompt.h"
#include "app/service/cmd/kivo/table.h"
#include "app/service/cmd/kivo/terminal.h"
#include "internal/localapi/escape.h"
#include "internal/textutil/number.h"

namespace kivo::cli {
namespace {

// The most entries asked for in one request; List makes up a larger limit from several pages.
constexpr int kPageMax = 200;
constexpr int64_t kMaxDays = 106751;  // the most days a signed 64-bit count of nanoseconds holds

std::string HistoryUsage() { return HelpForCommand("history").value_or("usage: kivo history <command>\n"); }

// A flag error of the sub-commands whose errors count as usage errors.
Error FlagFailure(const Error& e, bool usage) { return usage && !IsHelpRequest(e) ? UsageError(e.Text()) : e; }

// True for a terminal, but also for /dev/null, which is a character device too. Pipes and regular
// files give false, and so does a failed fstat.
bool StdinIsCharDevice() {
  struct stat st {};
  return ::fstat(0, &st) == 0 && S_ISCHR(st.st_mode);
}

// Entries are gathered page by page as raw JSON up to the limit, then printed as they are or
// decoded again into table rows.
Status List(const Ctx& ctx, api::Client& client, const Args& args) {
  FlagSet fs("history list");
  fs.SetErrorOutput(stderr);
  std::string type, origin, tag;
  int64_t limit = 20;
  bool json = false;
  fs.String("type", &type, "", "text,image,files");
  fs.String("origin", &origin, "", "origins, comma separated");
  fs.String("tag", &tag, "", "only entries with this tag");
  fs.Int("limit", &limit, 20, "how many entries");
  // --limit and --n write to the same variable, so if both are given the later one on the command
  // line counts.
  fs.Int("n", &limit, 20, "how many entries");
  fs.Bool("json", &json, JsonOutput(), "print JSON");
  auto pos = ParseInterspersed(fs, args);
  if (!pos) return Fail(FlagFailure(pos.error(), true));
  if (!pos->empty()) return Fail(UsageError("usage: kivo history list [flags]"));
  if (limit < 1) return Fail(Error::New("limit must be at least 1"));

  Json items = Json::array();
  std::string cursor;
  while (static_cast<int64_t>(items.size()) < limit) {
    api::Query q;
    // Each request asks only for what is still missing, at most one full page. A limit of 450
    // leads to requests for 200, 200 and 50.
    q.Add("limit", std::to_string(std::min<int64_t>(kPageMax, limit - static_cast<int64_t>(items.size()))));
    if (!cursor.empty()) q.Add("cursor", cursor);
    for (const auto& k : SplitList(type)) q.Add("kind", k);
    for (const auto& o : SplitList(origin)) q.Add("origin", o);
    if (!tag.empty()) q.Add("tag", tag);
    auto page = GetJson(ctx, client, q.AppendTo("/v1/history"));
    if (!page) return Fail(page.error());
    api::HistoryPage decoded;
    if (auto st = api::DecodeValue(*page, decoded); !st) return Fail(st.error());
    // An empty page ends the loop even if it carries a cursor; without this the loop could go on
    // forever, as items would not grow.
    if (decoded.items.empty()) break;
    for (const auto& it : (*page)["items"]) {
      // The limit holds even if the service returns more entries than were asked for.
      if (static_cast<int64_t>(items.size()) >= limit) break;
      // The raw value is kept, not the decoded one, so the JSON output also carries fields that
      // HistoryItem does not know.
      items.push_back(it);
    }
    if (decoded.next_cursor.empty()) break;
    cursor = decoded.next_cursor;
  }
  if (json) {
    WriteJsonLine(stdout, items);
    return Ok();
  }
  if (items.empty()) {
    // The message goes to stderr, so stdout stays empty for a script. In JSON mode this point is
    // not reached and an empty array is printed.
    Write(stderr, "no entries\n");
    return Ok();
  }
  const bool tty = IsTerminalFd(1);
  std::vector<std::vector<std::string>> rows{{"REF", "ID", "TIME", "TYPE", "FROM", "SIZE", "TAGS"}};
  int ref = 0;
  for (const auto& raw : items) {
    api::HistoryItem it;
    if (auto st = api::DecodeValue(raw, it); !st) return Fail(st.error());
    std::string from = it.device_name;
    // The sender is the device name if there is one, else the origin, with the plugin id added
    // after a colon when the entry has one.
    if (from.empty()) from = it.plugin_id.empty() ? it.origin : it.origin + ":" + it.plugin_id;
    std::string tags;
    for (const auto& t : it.tags) tags += (tags.empty() ? "" : ",") + t;
    rows.push_back({fmt::format("@{}", ++ref), ForTerminal(it.id, tty), LocalTimeText(it.created_at_ms),
                    ForTerminal(it.kind, tty), ForTerminal(from, tty), ShortSize(it.total_bytes),
                    ForTerminal(tags, tty)});
  }
  Write(stdout, AlignColumns(rows));
  return Ok();
}

// Without a reference the entry "@1" is shown. JSON mode returns the details before a part is
// chosen, so --part has no effect there.
Status Show(const Ctx& ctx, api::Client& client, const Args& args) {
  FlagSet fs("history show");
  fs.SetErrorOutput(stderr);
  // -1 stands for "not given". A negative number typed by the user is treated the same way and
  // leads to the automatic choice.
  int64_t part = -1;
  bool json = false;
  fs.Int("part", &part, -1, "part index");
  fs.Bool("json", &json, JsonOutput(), "print the entry's details");
  auto pos = ParseInterspersed(fs, args);
  if (!pos) return Fail(FlagFailure(pos.error(), true));
  if (pos->size() > 1) return Fail(Error::New("usage: kivo history show [ref] [--part N] [--json]"));
  auto entry = ResolveHistory(ctx, client, pos->empty() ? "@1" : pos->front());
  if (!entry) return Fail(entry.error());
  if (json) {
    WriteJsonLine(stdout, entry->raw);
    return Ok();
  }
  const auto& parts = entry->item.parts;
  if (part < 0) {
    for (size_t i = 0; i < parts.size(); ++i) {
      // The first part whose type is exactly "text/plain" wins; a type with parameters after it
      // does not match.
      if (parts[i].mime == "text/plain") {
        part = static_cast<int64_t>(i);
        break;
      }
    }
    if (part < 0) {
      std::string list;
      for (size_t i = 0; i < parts.size(); ++i) {
        // The list pairs each index with its type, such as "0=image/png, 1=text/html", so the user
        // can pass the number straight to --part. A part without a MIME type is listed by its
        // kind.
        list += fmt::format("{}{}={}", list.empty() ? "" : ", ", i, parts[i].mime.empty() ? parts[i].kind : parts[i].mime);
      }
      return Fail(Error::New(fmt::format("this entry has no text part; pick one with --part ({})", list)));
    }
  }
  // Indexes start at 0, so with 2 parts the highest valid value is 1. Negative values are already
  // gone here, which keeps the later cast to int from passing one on.
  if (part >= static_cast<int64_t>(parts.size())) {
    return Fail(Error::New(fmt::format("part {}: the entry has {} parts", part, parts.size())));
  }
  StdoutSink sink(IsTerminalFd(1));
  auto n = client.CopyHistoryContent(ctx, entry->item.id, static_cast<int>(part), sink);
  // Finish runs before the result is looked at, so the sink is also closed off when the copy
  // stopped halfway.
  sink.Finish();
  if (!n) return Fail(n.error());
  return Ok();
}

// The work has three stages: resolve all references, ask once for the whole set, then delete one
// by one. A reference that cannot be resolved therefore stops the command before anything is
// deleted.
Status Delete(const Ctx& ctx, api::Client& client, const Args& args) {
  FlagSet fs("history delete");
  fs.SetErrorOutput(stderr);
  bool yes = false;
  fs.Bool("y", &yes, false, "do not ask");
  fs.Bool("yes", &yes, false, "do not ask");
  auto pos = ParseInterspersed(fs, args);
  if (!pos) return Fail(pos.error());
  if (pos->empty()) return Fail(Error::New("usage: kivo history delete <ref>... [-y]"));
  std::vector<api::HistoryItem> targets;
  // Positions such as @1 and @2 must be resolved before the first deletion. If @1 were deleted
  // first, the following entries would move up and @2 could name a different one.
  for (const auto& ref : *pos) {
    auto e = ResolveHistory(ctx, client, ref);
    if (!e) return Fail(e.error());
    // Two references can name one entry, for example a position and its id. Keeping it once makes
    // the count in the question right and avoids a second delete of the same entry.
    bool seen = std::any_of(targets.begin(), targets.end(), [&](const auto& t) { return t.id == e->item.id; });
    if (!seen) targets.push_back(std::move(e->item));
  }
  // The question is asked only when stdin is a character device. With a pipe or a file as stdin
  // the deletion goes ahead without -y.
  if (StdinIsCharDevice() && !yes) {
    Write(stderr, fmt::format("Delete {} entr{}? [y/N] ", targets.size(), targets.size() == 1 ? "y" : "ies"));
    auto line = ReadLineContext(ctx, 0);
    // End of input is not an error here: it becomes an empty answer, which counts as "no".
    if (!line && !line.error().Is(kEndOfInput)) {
      // Ctrl+C at the question: nothing was deleted.
      Write(stderr, "\n");
      return Fail(line.error());
    }
    std::string answer = line ? *line : "";
    while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.back()))) answer.pop_back();
    size_t lead = 0;
    while (lead < answer.size() && std::isspace(static_cast<unsigned char>(answer[lead]))) ++lead;
    answer.erase(0, lead);
    for (auto& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The answer has been trimmed and lowercased, so " YES " is accepted. Everything else cancels,
    // including just pressing Enter, and cancelling counts as success.
    if (answer != "y" && answer != "yes") {
      Write(stderr, "cancelled\n");
      return Ok();
    }
  }
  const bool tty = IsTerminalFd(1);
  for (size_t i = 0; i < targets.size(); ++i) {
    const auto& t = targets[i];
    // The revision read while resolving goes along with the id, so the request names the state of
    // the entry that was seen then.
    if (auto st = client.DeleteHistory(ctx, t.id, t.revision); !st) {
      // Say exactly what is gone and what is left, so a retry can pick up
      // the rest.
      for (size_t j = i; j < targets.size(); ++j) {
        Write(stderr, "not deleted " + ForTerminal(targets[j].id, IsTerminalFd(2)) + "\n");
      }
      // The index i equals the number of entries already deleted, because the loop stops at the
      // first failure. If the third of five fails, i is 2 and the message says "deleted 2 of 5
      // entries".
      return Fail(Wrapf(fmt::format("{}: {} (deleted {} of {} entries)", t.id, st.error().Text(), i, targets.size()),
                        st.error()));
    }
    Write(stdout, "deleted " + ForTerminal(t.id, tty) + "\n");
  }
  return Ok();
}

std::string JoinTags(const std::vector<std::string>& tags) {
  std::string s;
  for (const auto& t : tags) s += (s.empty() ? "" : ",") + t;
  return s;
}

// The service receives the full new list of tags, not a difference, so --add and --remove are
// worked out here from the entry's current tags.
Status Tag(const Ctx& ctx, api::Client& client, const Args& args) {
  FlagSet fs("history tag");
  fs.SetErrorOutput(stderr);
  std::string add, remove, set;
  fs.String("add", &add, "", "tags to add");
  fs.String("remove", &remove, "", "tags to remove");
  fs.String("set", &set, "", "replace all tags");
  auto pos = ParseInterspersed(fs, args);
  if (!pos) return Fail(pos.error());
  // WasSet separates an absent --set from one with an empty value, so the empty value still counts
  // as a request to replace the tags.
  const bool set_given = fs.WasSet("set");
  // Exactly one reference is needed, and either --set alone or at least one of --add and --remove
  // with a non-empty value.
  if (pos->size() != 1 || (set_given && (!add.empty() || !remove.empty())) ||
      (!set_given && add.empty() && remove.empty())) {
    return Fail(Error::New("usage: kivo history tag <ref> [--add a,b] [--remove c] | --set a,b"));
  }
  auto entry = ResolveHistory(ctx, client, pos->front());
  if (!entry) return Fail(entry.error());
  std::vector<std::string> tags;
  if (set_given) {
    tags = SplitList(set);
  } else {
    auto removed = SplitList(remove);
    // The lambda sees tags by reference, so it also tests against what was kept so far and drops
    // duplicates. Removal wins over adding. With tags a,b and --add c,b --remove a, the first loop
    // keeps b, the second adds c and skips b, giving b,c.
    auto keep = [&](const std::string& t) {
      return std::find(removed.begin(), removed.end(), t) == removed.end() &&
             std::find(tags.begin(), tags.end(), t) == tags.end();
    };
    for (const auto& t : entry->item.tags) {
      if (keep(t)) tags.push_back(t);
    }
    for (const auto& t : SplitList(add)) {
      if (keep(t)) tags.push_back(t);
    }
  }
  api::HistoryUpdate u;
  // The new list was built from this revision of the entry, so the update carries that revision
  // with it.
  u.revision = entry->item.revision;
  u.tags = tags;
  auto updated = client.UpdateHistory(ctx, entry->item.id, u);
  if (!updated) return Fail(updated.error());
  const bool tty = IsTerminalFd(1);
  Write(stdout, fmt::format("{}  tags: {}\n", ForTerminal(updated->id, tty), ForTerminal(JoinTags(updated->tags), tty)));
  return Ok();
}

// The expiry in Unix milliseconds for "never", "7d" or "24h".
Result<int64_t> ExpiryOf(std::string_view word, int64_t now_ms) {
  // Zero is the stored form of "no expiry"; Expire reads it the same way when it prints the
  // result.
  if (word == "never") return int64_t{0};
  auto bad = [&] { return Fail(Error::New(fmt::format("{}: not a duration (try 24h, 7d or never)", Quote(word)))); };
  int64_t ns = 0;
  // Days are handled here, and a word ending in "d" never reaches ParseDuration. Only a whole
  // number may stand before the letter.
  if (word.ends_with("d")) {
    std::string_view digits = word.substr(0, word.size() - 1);
    // Text that is not a number becomes 0 and is then refused by the same test as zero and
    // negative days.
    const int64_t days = textutil::ParseInt<int64_t>(digits).value_or(0);
    // The upper bound must be checked before the multiplication: 106751 days are about 9.2233e18
    // ns, just below the signed 64-bit maximum, and one more day would overflow.
    if (days <= 0 || days > kMaxDays) {
      return bad();
    }
    ns = days * 86400 * kSecond;
  } else {
    auto d = ParseDuration(word);
    if (!d || *d <= 0) return bad();
    ns = *d;
  }
  // The sum is in milliseconds, and a rest below one millisecond is dropped. For "7d", 604800
  // seconds add 604800000 to now_ms.
  return now_ms + ns / kMillisecond;
}

Status Expire(const Ctx& ctx, api::Client& client, const Args& args) {
  if (args.size() != 2) return Fail(Error::New("usage: kivo history expire <ref> <duration|never>"));
  // The time word is checked before the first request, so a typo fails without asking the service.
  // The period is counted from this machine's clock at this point.
  auto expiry = ExpiryOf(args[1], NowUnixMs());
  if (!expiry) return Fail(expiry.error());
  auto entry = ResolveHistory(ctx, client, args[0]);
  if (!entry) return Fail(entry.error());
  api::HistoryUpdate u;
  u.revision = entry->item.revision;
  u.expires_at_ms = *expiry;
  auto updated = client.UpdateHistory(ctx, entry->item.id, u);
  if (!updated) return Fail(updated.error());
  std::string id = ForTerminal(updated->id, IsTerminalFd(1));
  // The message follows the service's answer, not the value that was sent, so it shows the expiry
  // the entry now has.
  if (updated->expires_at_ms != 0) {
    Write(stdout, fmt::format("{}  expires {}\n", id, LocalTimeText(updated->expires_at_ms)));
  } else {
    Write(stdout, fmt::format("{}  never expires\n", id));
  }
  return Ok();
}

// Both the reference and --output are required, as no default directory exists. The names returned
// by the client are printed as JSON whether or not --json output is in use.
Status Export(const Ctx& ctx, api::Client& client, const Args& args) {
  FlagSet fs("history export");
  fs.SetErrorOutput(stderr);
  std::string output;
  fs.String("output", &output, "", "output directory");
  auto pos = ParseInterspersed(fs, args);
  if (!pos) return Fail(pos.error());
  if (pos->size() != 1 || output.empty()) return Fail(Error::New("usage: kivo history export ID --output DIR"));
  auto entry = ResolveHistory(ctx, client, pos->front());
  if (!entry) return Fail(entry.error());
  auto names = client.ExportHistory(ctx, entry->item.id, output);
  if (!names) return Fail(names.error());
  WriteJsonLine(stdout, Json(*names));
  return Ok();
}

}  // namespace

// Each sub-command returns its result through the inner lambda, so help requests are handled in
// one place for all of them.
Status RunHistory(const Ctx& ctx, api::Client& client, std::string_view sub, const Args& args) {
  auto run = [&]() -> Status {
    if (sub == "list" || sub == "ls") return List(ctx, client, args);
    if (sub == "show") return Show(ctx, client, args);
    if (sub == "delete" || sub == "rm") return Delete(ctx, client, args);
    if (sub == "tag") return Tag(ctx, client, args);
    if (sub == "expire") return Expire(ctx, client, args);
    if (sub == "export") return Export(ctx, client, args);
    if (sub == "send") return RunHistorySend(ctx, client, args);
    if (sub == "use") return RunHistoryUse(ctx, client, args);
    if (sub == "action") return RunHistoryAction(ctx, client, args);
    if (sub == "help") {
      Write(stdout, HistoryUsage());
      return Ok();
    }
    // A missing and an unknown sub-command both fail with the usage in the error, while "help"
    // prints it to stdout and succeeds. The trailing newlines are trimmed because the text becomes
    // part of an error message.
    if (sub.empty()) return Fail(Error::New(TrimTrailingNewlines(HistoryUsage())));
    return Fail(Error::New(
        fmt::format("unknown history command {}\n{}", Quote(sub), TrimTrailingNewlines(HistoryUsage()))));
  };
  auto st = run();
  // A help flag reaches this point as an error from flag parsing. It is turned into the usage on
  // stdout and a success; this works because FlagFailure leaves help requests unwrapped.
  if (!st && IsHelpRequest(st.error())) {
    Write(stdout, HistoryUsage());
    return Ok();
  }
  return st;
}

}  // namespace kivo::cli
