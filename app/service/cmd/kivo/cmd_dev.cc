// kivo dev copy|paste|watch|cache|capabilities|submission|diagnostics
// telemetry|logs help: the service's clipboard, its live events and its
// internal records, for developers and scripts.
#include <time.h>

#include <filesystem>

#include <fmt/format.h>

#include "app/service/cmd/kivo/cli_errors.h"
#include "app/service/cmd/kivo/content_sink.h"
#include "app/service/cmd/kivo/send_input.h"
#include "app/service/cmd/kivo/terminal.h"
#include "internal/localapi/errors.h"
#include "internal/localapi/escape.h"

namespace kivo::cli {
namespace {

// Turns a full command name such as `dev copy` into at most one client call and prints the result.
// RunDevCommand picks the branch: the clipboard and event commands have their own functions, while
// the record commands share PrintGet, which fetches a path and writes the reply as JSON. Clipboard
// content and event fields pass through a terminal filter that is told whether stdout is a
// terminal. Failures travel back as a Status and are not printed here.
constexpr int64_t kMaxCopyStdin = int64_t{32} << 20;

Status DevCopy(const Ctx& ctx, api::Client& client, const Args& args) {
  if (!args.empty() && (args[0] == "-f" || args[0] == "--file")) {
    if (args.size() == 1) return Fail(Error::New("usage: kivo dev copy -f <file> [more files]"));
    std::vector<std::string> files;
    for (size_t i = 1; i < args.size(); ++i) {
      std::error_code ec;
      // Relative names are resolved against this process's working directory. Both steps work on
      // the path text, so a missing file is not reported here and symlinks stay unresolved:
      // `../a/./b` run from `/x/y` becomes `/x/a/b`.
      auto abs = std::filesystem::absolute(args[i], ec);
      if (ec) return Fail(Error::New(fmt::format("resolve {}: {}", args[i], ec.message())));
      files.push_back(abs.lexically_normal().string());
    }
    return client.SetClipboard(ctx, std::nullopt, files);
  }
  std::string text;
  if (!args.empty()) {
    for (size_t i = 0; i < args.size(); ++i) text += (i ? " " : "") + args[i];
  } else {
    // The size test below can fire only if ReadAllCapped hands back more than the cap for longer
    // input. Exactly 33554432 bytes (32 << 20) still pass.
    auto data = ReadAllCapped(ctx, 0, kMaxCopyStdin);
    if (!data) return Fail(data.error());
    // Writing a cut text to the clipboard would look like success.
    if (static_cast<int64_t>(data->size()) > kMaxCopyStdin) return Fail(Error::New("stdin exceeds 32 MiB"));
    text = std::move(*data);
  }
  return client.SetClipboard(ctx, text, {});
}

Status DevPaste(const Ctx& ctx, api::Client& client) {
  auto view = client.Clipboard(ctx);
  if (!view) return Fail(view.error());
  const bool tty = IsTerminalFd(1);
  // Files win over text when the view has both. The file list gets a final newline, while text
  // further down is written without one.
  if (!view->files.empty()) {
    std::string out;
    for (size_t i = 0; i < view->files.size(); ++i) out += (i ? "\n" : "") + view->files[i];
    Write(stdout, ContentForTerminal(out, tty) + "\n");
    return Ok();
  }
  if (view->text.empty()) {
    return Fail(Error::New(fmt::format("the clipboard holds no text or files ({})", view->summary)));
  }
  Write(stdout, ContentForTerminal(view->text, tty));
  return Ok();
}

Status DevWatch(const Ctx& ctx, api::Client& client) {
  const bool tty = IsTerminalFd(1);
  auto st = client.Events(ctx, [&](const api::Event& e) {
    time_t secs = static_cast<time_t>(e.time);
    struct tm tm {};
    localtime_r(&secs, &tm);
    char clock[16];
    size_t n = strftime(clock, sizeof clock, "%H:%M:%S", &tm);
    Write(stdout, fmt::format("{} {:<9} {} {}\n", std::string_view(clock, n), ForTerminal(e.kind, tty),
                              ForTerminal(e.peer, tty), ForTerminal(e.info, tty)));
    // Stdout is block buffered when piped, so without the flush a reader would get events late and
    // in bursts.
    std::fflush(stdout);
  });
  // Order matters: a cancelled context means success, whatever Events returned. After that, an
  // error that FindAcquire matches or that says the service is not running passes through
  // unchanged. Any other ending, even a successful return from Events, becomes an incomplete
  // error, because a watch has no natural end.
  if (ctx.Done()) return Ok();
  if (!st && (FindAcquire(st.error()) != nullptr || st.error().Is(api::kServiceNotRunning))) return st;
  return Fail(IncompleteError("the service stopped or was replaced; the event stream ended"));
}

Status PrintGet(const Ctx& ctx, api::Client& client, std::string path) {
  auto j = GetJson(ctx, client, std::move(path));
  if (!j) return Fail(j.error());
  WriteJsonLine(stdout, *j);
  return Ok();
}

}  // namespace

Status RunDevCommand(const Ctx& ctx, api::Client& client, const std::string& name, const Args& args) {
  if (name == "dev copy") return DevCopy(ctx, client, args);
  if (name == "dev paste") return DevPaste(ctx, client);
  if (name == "dev watch") return DevWatch(ctx, client);
  if (name == "dev cache") {
    // `--json` is accepted but changes nothing, since PrintGet writes JSON either way.
    if (args.size() > 1 || (args.size() == 1 && args[0] != "--json")) {
      return Fail(UsageError("usage: kivo dev cache [--json]"));
    }
    return PrintGet(ctx, client, "/v1/file-cache");
  }
  if (name == "dev capabilities") return PrintGet(ctx, client, "/v1/capabilities");
  if (name == "dev submission") {
    if (args.size() != 1) return Fail(Error::New("usage: kivo dev submission REQUEST_ID"));
    auto seg = api::SegmentOf(args[0], "request id");
    if (!seg) return Fail(seg.error());
    return PrintGet(ctx, client, "/v1/submissions/" + *seg);
  }
  if (name == "dev diagnostics telemetry") {
    if (!args.empty()) return Fail(Error::New("usage: kivo dev diagnostics telemetry"));
    return PrintGet(ctx, client, "/v1/diagnostics/telemetry");
  }
  if (name == "dev logs help") {
    Write(stdout,
          "usage: kivo dev logs level [debug|info|warn|error|reset] [--target local|remote] [--for 15m]\nusage: kivo dev "
          "logs export [--output FILE]\n");
    return Ok();
  }
  return Fail(Error::New(fmt::format("unknown command {} (try `kivo help`)", Quote(name))));
}

}  // namespace kivo::cli
