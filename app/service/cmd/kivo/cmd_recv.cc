// kivo recv: receive a temporary transfer by code or link, list, show and
// dismiss the received entries the service holds, and copy received text
// to the terminal's clipboard (OSC 52). The wait form is in
// cmd_recv_wait.cc.
#include <time.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "app/service/cmd/kivo/json_out.h"
#include "app/service/cmd/kivo/cli_errors.h"
#include "app/service/cmd/kivo/help.h"
#include "app/service/cmd/kivo/recv.h"
#include "app/service/cmd/kivo/terminal.h"
#include "app/service/cmd/kivo/transfer_source.h"
#include "internal/encoding/encoding.h"

namespace kivo::cli {
namespace {

std::string ClockText(int64_t ms) {
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[16];
  size_t n = strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return std::string(buf, n);
}

bool IsWaitWord(const std::string& w) { return w == "-w" || w == "--wait" || w == "--wait=true" || w == "-w=true"; }

// The newest history entry's id, or "" when it cannot be read.
std::string NewestHistoryId(const Ctx& ctx, api::Client& client) {
  auto page = GetJson(ctx, client, "/v1/history?limit=1");
  if (!page || !page->is_object() || !page->contains("items") || !(*page)["items"].is_array() ||
      (*page)["items"].empty()) {
    return {};
  }
  return StrOf((*page)["items"][0], "id");
}

Result<HistoryEntry> NewestEntryAfter(const Ctx& ctx, api::Client& client, const std::string& baseline) {
  auto lost = [] {
    return Fail(Error::New("received content was stored, but its history record could not be located for export"));
  };
  auto page = GetJson(ctx, client, "/v1/history?limit=1");
  if (!page || !page->is_object() || !page->contains("items") || !(*page)["items"].is_array() ||
      (*page)["items"].empty()) {
    return lost();
  }
  HistoryEntry e;
  e.raw = (*page)["items"][0];
  if (auto st = api::DecodeValue(e.raw, e.item); !st) return Fail(st.error());
  if (e.item.id == baseline) return lost();
  return e;
}

Status RunReceiveTransfer(const Ctx& ctx, api::Client& client, const Args& args) {
  FlagSet fs("recv");
  std::string out;
  bool copy = false, json = false;
  fs.String("out", &out, "");
  fs.String("o", &out, "");
  fs.Bool("copy", &copy, false);
  fs.Bool("c", &copy, false);
  fs.Bool("json", &json, JsonOutput());
  auto pos = ParseInterspersed(fs, args);
  if (!pos) {
    if (IsHelpRequest(pos.error())) return Fail(pos.error());
    return Fail(UsageError(pos.error().Text() + "\n\n" + RecvUsage()));
  }
  if (json && out == "-") return Fail(UsageError("--json cannot be combined with --out -"));
  if (copy && !IsTerminalFd(2)) return Fail(Error::New("cannot copy because stderr is not connected to a terminal"));
  std::string source;
  for (const auto& w : *pos) source += w;
  if (auto problem = SourceProblem(source); !problem.message.empty()) return Fail(Error::New(problem.message));
  std::string baseline;
  if (!out.empty()) baseline = NewestHistoryId(ctx, client);

  auto text = client.DoWithStatus(ctx, "POST", "/v1/receive", api::JsonWriter().Str("source", source).Finish(), true);
  if (!text) return Fail(text.error());
  auto raw = api::ParseFirstValue(*text);
  if (!raw) return Fail(raw.error());
  api::ReceiveResult result;
  if (auto st = api::DecodeValue(*raw, result); !st) return Fail(st.error());

  bool all_text = std::all_of(result.items.begin(), result.items.end(), [](const auto& i) { return i.kind == "text"; });
  if (out.empty() || all_text) {
    if (copy) {
      std::string joined;
      bool any = false;
      for (const auto& i : result.items) {
        if (i.kind != "text") continue;
        joined += (any ? "\n" : "") + i.text;
        any = true;
      }
      if (!any) {
        return Fail(Error::New("--copy for non-text transfer items requires --out DIR so a file path can be copied"));
      }
      if (auto st = CopyToTerminal(joined); !st) return st;
    }
    if (json) {
      WriteJsonLine(stdout, *raw);
      return Ok();
    }
    const bool out_tty = IsTerminalFd(1), err_tty = IsTerminalFd(2);
    for (const auto& i : result.items) {
      if (i.kind == "text") {
        Write(stdout, ContentForTerminal(i.text, out_tty) + "\n");
      } else {
        Write(stderr, fmt::format("received {} {} ({} bytes)\n", ForTerminal(i.kind, err_tty),
                                  ForTerminal(i.name, err_tty), i.size));
      }
    }
    Write(stderr, "stored in history; see `kivo history list` and `kivo recv list`\n");
    return Ok();
  }
  if (out == "-") {
    if (copy) {
      return Fail(Error::New(
          "--copy cannot be combined with --out - for image or file content because no file path is produced"));
    }
    auto entry = NewestEntryAfter(ctx, client, baseline);
    if (!entry) return Fail(entry.error());
    return StreamPart(ctx, client, entry->item, PickFilePart(entry->item));
  }
  auto entry = NewestEntryAfter(ctx, client, baseline);
  if (!entry) return Fail(entry.error());
  auto paths = ExportInto(ctx, client, entry->item.id, out);
  if (!paths) return Fail(paths.error());
  if (copy) {
    std::string joined;
    for (size_t i = 0; i < paths->size(); ++i) joined += (i ? "\n" : "") + (*paths)[i];
    if (auto st = CopyToTerminal(joined); !st) return st;
  }
  if (json) {
    Json o{{"items", raw->value("items", Json::array())}};
    if (!paths->empty()) o["exported_paths"] = *paths;
    WriteJsonLine(stdout, o);
  } else {
    for (const auto& p : *paths) Write(stdout, p + "\n");
  }
  return Ok();
}

Status RunReceived(const Ctx& ctx, api::Client& client, const Args& args) {
  if (!args.empty() && args[0] == "show") {
    if (args.size() < 2 || args.size() > 3) return Fail(UsageError("usage: kivo recv show ID [PART]"));
    int64_t part = 0;
    if (args.size() == 3) {
      const std::string& p = args[2];
      bool ok = !p.empty() && p.size() <= 9 && std::all_of(p.begin(), p.end(), ::isdigit);
      if (!ok) return Fail(UsageError("invalid part"));
      part = std::stoll(p);
    }
    StdoutSink sink(IsTerminalFd(1));
    auto n = client.CopyReceivedContent(ctx, args[1], static_cast<int>(part), sink);
    sink.Finish();
    if (!n) return Fail(n.error());
    return Ok();
  }
  if (!args.empty() && args[0] == "dismiss") {
    if (args.size() != 2) return Fail(UsageError("usage: kivo recv dismiss ID"));
    return client.DismissReceived(ctx, args[1]);
  }
  if (!args.empty() && args[0] != "list" && args[0] != "--json") return Fail(UsageError("usage: kivo recv list|show|dismiss"));
  bool json = JsonOutput();
  for (size_t i = (!args.empty() && args[0] == "list") ? 1 : 0; i < args.size(); ++i) {
    if (args[i] != "--json") return Fail(UsageError("usage: kivo recv [list] [--json]"));
    json = true;
  }
  auto raw = GetJson(ctx, client, "/v1/received");
  if (!raw) return Fail(raw.error());
  Json list = raw->is_array() ? *raw : Json::array();
  if (json || !StdoutStyled()) {
    WriteJsonLine(stdout, list);
    return Ok();
  }
  if (list.empty()) {
    Write(stderr, "no transient received items\n");
    return Ok();
  }
  for (const auto& e : list) {
    const Json content = e.value("content", Json::object());
    std::string from = StrOf(e, "peer_id");
    if (from.empty()) from = StrOf(e, "channel_id").empty() ? "external" : "channel:" + StrOf(e, "channel_id");
    size_t parts = content.is_object() && content.contains("parts") && content["parts"].is_array()
                       ? content["parts"].size()
                       : 0;
    int64_t expires = IntOf(e, "expires_at_ms");
    Write(stdout, fmt::format("{}  {}  from={}  parts={}{}\n", ForTerminal(StrOf(e, "receipt_id"), true),
                              ShortSize(IntOf(content, "total_size")), ForTerminal(from, true), parts,
                              expires > 0 ? "  expires " + ClockText(expires) : ""));
  }
  return Ok();
}

}  // namespace

std::string RecvUsage() { return TrimTrailingNewlines(HelpForCommand("recv").value_or("")); }

int PickFilePart(const api::HistoryItem& item) {
  for (size_t i = 0; i < item.parts.size(); ++i) {
    if (item.parts[i].kind == "file" || item.parts[i].mime.starts_with("image/")) return static_cast<int>(i);
  }
  return 0;
}

Status StreamPart(const Ctx& ctx, api::Client& client, const api::HistoryItem& item, int part) {
  // Binary content goes out unchanged: the caller asked for the bytes.
  StdoutSink sink(false);
  auto n = client.CopyHistoryContent(ctx, item.id, part, sink);
  if (!n) return Fail(n.error());
  return Ok();
}

Result<std::vector<std::string>> ExportInto(const Ctx& ctx, api::Client& client, const std::string& id,
                                            const std::string& dir) {
  std::error_code ec;
  std::string abs = std::filesystem::absolute(dir, ec).lexically_normal().string();
  if (ec) return Fail(Error::New(fmt::format("resolve {}: {}", dir, ec.message())));
  while (abs.size() > 1 && abs.ends_with('/')) abs.pop_back();
  auto names = client.ExportHistory(ctx, id, abs);
  if (!names) return Fail(names.error());
  std::vector<std::string> paths;
  for (const auto& n : *names) paths.push_back(abs + "/" + n);
  return paths;
}

Status WriteOsc52(std::FILE* f, bool terminal, std::string_view text) {
  if (!terminal) return Fail(Error::New("cannot copy because stderr is not connected to a terminal"));
  if (static_cast<int64_t>(text.size()) > kOsc52MaxBytes) {
    return Fail(Error::New(fmt::format(
        "not copied: {} is more than the terminal clipboard takes ({} bytes); use --out DIR or `kivo history show`",
        ShortSize(static_cast<int64_t>(text.size())), kOsc52MaxBytes)));
  }
  std::string seq = "\x1b]52;c;";
  seq += encoding::Base64StdEncode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  seq += '\a';
  if (std::fwrite(seq.data(), 1, seq.size(), f) != seq.size() || std::fflush(f) != 0) {
    Error cause = Error::New(std::strerror(errno));
    return Fail(Wrapf("failed to write OSC 52 clipboard sequence: " + cause.Text(), cause));
  }
  return Ok();
}

Status CopyToTerminal(std::string_view text) { return WriteOsc52(stderr, IsTerminalFd(2), text); }

Status RunReceive(const Ctx& ctx, api::Client& client, const Args& args) {
  auto run = [&]() -> Status {
    if (args.empty()) return RunReceived(ctx, client, args);
    if (args[0] == "wait") return RunReceiveWait(ctx, client, Args(args.begin() + 1, args.end()));
    for (const auto& a : args) {
      if (a == "--") break;
      if (IsWaitWord(a)) return RunReceiveWait(ctx, client, args);
    }
    if (args[0] == "list" || args[0] == "show" || args[0] == "dismiss" || args[0] == "--json") {
      return RunReceived(ctx, client, args);
    }
    return RunReceiveTransfer(ctx, client, args);
  };
  auto st = run();
  if (!st && IsHelpRequest(st.error())) {
    Write(stdout, RecvUsage() + "\n");
    return Ok();
  }
  return st;
}

}  // namespace kivo::cli
