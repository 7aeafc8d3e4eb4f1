// kivo dev logs level|export and kivo api token show|rotate.
#include <fmt/format.h>

#include <filesystem>
#include <ctime>

#include "app/service/cmd/kivo/cli_errors.h"
#include "app/service/cmd/kivo/commands.h"
#include "app/service/cmd/kivo/data_cmd.h"
#include "app/service/cmd/kivo/flags.h"
#include "app/service/cmd/kivo/goformat.h"
#include "app/service/cmd/kivo/json_out.h"
#include "app/service/cmd/kivo/ports.h"
#include "app/service/cmd/kivo/service_probe.h"
#include "app/service/cmd/kivo/terminal.h"
#include "internal/localapi/errors.h"
#include "internal/localpaths/localpaths.h"

namespace kivo::cli {
namespace {

// The diagnostics routes answer every failure with one text, "invalid
// diagnostics request"; only the reason tells a refused request from a
// service that keeps no level overrides at all, so the reason is said here
// in words. The service's text and reason stay in the error.
Error OverrideFailed(const Error& e) {
  auto refusal = api::AsRefusal(e);
  // Errors that are not refusals, and refusals with another reason, pass through unchanged, so the
  // caller still sees the first error.
  if (!refusal || refusal->reason != "unavailable") return e;
  return Wrapf(fmt::format("the service cannot override log levels now ({}; reason: unavailable)", e.Text()), e);
}

}  // namespace

// Three forms share this entry: no word after "level" reads the current levels, "reset" drops an
// override, and a level name sets one. The service's JSON answer is printed in each case, and
// arguments are checked in full before a change is sent.
Status RunLogLevels(const Ctx& ctx, api::Client& client, const Args& args) {
  // args[0] is the word "level".
  if (args.size() <= 1) {
    auto j = client.LogLevels(ctx);
    if (!j) return Fail(j.error());
    WriteJsonLine(stdout, *j);
    return Ok();
  }
  const std::string& level = args[1];
  FlagSet fs("logs level");
  std::string target;
  int64_t dur = 0;
  fs.String("target", &target, "local");
  fs.Duration("for", &dur, 15 * kMinute);
  // Flags are parsed from the third word on, which is in range because the size check above
  // guarantees at least two words. A word left over after the flags is refused like a bad flag.
  auto st = fs.Parse(Args(args.begin() + 2, args.end()));
  if (!st || !fs.Args().empty()) return Fail(Error::New("invalid log level arguments"));
  if (target != "local" && target != "remote") return Fail(Error::New("target must be local or remote"));
  if (level == "reset") {
    // dur holds 15 minutes even when --for is absent, so only WasSet can tell that the user gave
    // the flag.
    if (fs.WasSet("for")) return Fail(Error::New("reset does not accept --for"));
    auto j = client.ResetLogLevel(ctx, target);
    if (!j) return Fail(OverrideFailed(j.error()));
    WriteJsonLine(stdout, *j);
    return Ok();
  }
  bool known = level == "debug" || level == "info" || level == "warn" || level == "error";
  // The remainder test refuses fractions instead of rounding them: 1500ms leaves 500ms and fails,
  // while 90s passes and is sent as 90. Both ends of the range are allowed, so 1h goes out as
  // 3600. Because the test comes after the reset branch, "reset" never has to be a known level.
  if (!known || dur % kSecond != 0 || dur < kSecond || dur > kHour) {
    return Fail(Error::New("invalid level or duration; use 1..3600 whole seconds"));
  }
  auto j = client.SetLogLevel(ctx, target, level, dur / kSecond);
  if (!j) return Fail(OverrideFailed(j.error()));
  WriteJsonLine(stdout, *j);
  // Stdout is fully buffered when it is a pipe or a file, so the answer is pushed out before
  // HoldOverride gets control; otherwise a reader could wait for it until the buffer is next
  // flushed.
  std::fflush(stdout);
  HoldOverride(ctx, client, target, *j);
  return Ok();
}

// The name carries UTC time down to the nanosecond, so exports made in the same second still get
// different default names.
std::string DefaultExportName(std::chrono::system_clock::time_point now) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  int64_t frac = ns % 1000000000;
  // Division and remainder truncate toward zero, so a time before 1970 gives a negative fraction.
  // One second is borrowed to bring it into 0..999999999: for ns = -1, secs goes from 0 to -1 and
  // frac becomes 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("kivo-diagnostics-{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}.{:09d}Z.zip", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

// The export does not require a resolved socket: the client is optional, while the profile
// directory is mandatory. On success the path of the archive is the only thing printed, so a
// script can read it from stdout.
Status RunLogExport(const Ctx& ctx, const Args& args) {
  static const char* kUsage = "usage: kivo dev logs export [--output FILE]";
  FlagSet fs("logs export");
  std::string output;
  fs.String("output", &output, DefaultExportName(std::chrono::system_clock::now()));
  auto st = fs.Parse(args);
  // Asking for help is a success and prints to stdout; other parse errors return the same usage
  // text as a failure.
  if (!st && IsHelpRequest(st.error())) {
    Write(stdout, std::string(kUsage) + "\n");
    return Ok();
  }
  if (!st || !fs.Args().empty() || output.empty()) return Fail(Error::New(kUsage));
  auto dir = localpaths::CanonicalDir();
  if (!dir) return Fail(Error::New("cannot open the local profile"));
  // The pointer stays null when the socket cannot be resolved or resolves to an empty path, and
  // Export is called with that null. The client lives until this function returns, so the raw
  // pointer is valid for the whole call.
  std::unique_ptr<api::Client> client;
  if (auto sock = localpaths::ResolveSocket(); sock && !sock->empty()) client = std::make_unique<api::Client>(*sock);
  if (auto ex = Logs().Export(ctx, *dir, output, client.get()); !ex) return ex;
  std::error_code ec;
  auto abs = std::filesystem::absolute(output, ec);
  // If the absolute path cannot be computed, the name is printed as the user gave it, because the
  // export itself has already succeeded.
  Write(stdout, (ec ? output : abs.string()) + "\n");
  return Ok();
}

namespace {

// The token is changed in one of two places. If the service answers and reports the same
// directory, it is asked to rotate the token; only when the probe says that it is not running is
// the token updated locally through Tokens(). Any other probe error stops the command, since it
// leaves open whether a service is there.
Result<std::string> RotateExternalToken(const Ctx& parent, const std::string& dir) {
  auto sock = localpaths::ResolveSocket();
  if (!sock) return Fail(sock.error());
  api::Client client(*sock);
  // The one 8 second limit covers both the probe and the rotation, so a slow probe leaves less
  // time for the second call. Each path out of here calls cancel.
  auto [ctx, cancel] = runtime::Context::WithTimeout(parent, std::chrono::seconds(8));
  auto j = client.Service(ctx);
  if (!j) {
    cancel();
    if (j.error().Is(api::kServiceNotRunning)) return Tokens().Update(dir, true);
    return Fail(j.error());
  }
  // Never write the token file under a running service of this profile:
  // the service rotates and applies the token itself.
  if (DecodeInstance(*j).directory != dir) {
    cancel();
    return Fail(Error::New("local service belongs to a different profile"));
  }
  auto token = client.RotateExternalAPIToken(ctx);
  cancel();
  return token;
}

}  // namespace

Status RunExternalAPI(const Ctx& ctx, std::string_view leaf, const Args& args) {
  if (!args.empty()) return Fail(UsageError("usage: kivo api token show|rotate"));
  auto dir = localpaths::CanonicalDir();
  if (!dir) return Fail(dir.error());
  // Only the exact leaf "api token rotate" rotates; any other leaf takes the path with false. Both
  // branches give the same result type, so the error check and the printing below are shared.
  auto token = leaf == "api token rotate" ? RotateExternalToken(ctx, *dir) : Tokens().Update(*dir, false);
  if (!token) return Fail(token.error());
  if (JsonOutput()) {
    WriteJsonLine(stdout, Json{{"token", *token}});
  } else {
    Write(stdout, *token + "\n");
  }
  return Ok();
}

}  // namespace kivo::cli
