// kivo cloud login|status|logout: the profile's Kivo Cloud account, run in
// kivo itself through the cloud session interface, plus the relay switch
// in config.toml that sign-in and sign-out imply.
//
// Unlike a plain "signed out" line, sign-out reports a failed revocation on
// the server (the local credentials are removed all the same) and exits
// non-zero; sign-in that could not turn the relay on says so and exits
// non-zero instead of reporting a working relay.
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/service/cmd/kivo/cli_errors.h"
#include "app/service/cmd/kivo/cloud.h"
#include "app/service/cmd/kivo/commands.h"
#include "app/service/cmd/kivo/help.h"
#include "app/service/cmd/kivo/json_out.h"
#include "app/service/cmd/kivo/ports.h"
#include "app/service/cmd/kivo/terminal.h"
#include "internal/cloudauth/session.h"
#include "internal/localconfig/manager.h"
#include "internal/localpaths/localpaths.h"

namespace kivo::cli {
namespace {

// Signs the profile in to and out of the cloud account, shows its state, and keeps the relay
// switch in the configuration in step. RunCloudCmd picks Login, StatusCmd or Logout; each resolves
// the profile directory and does its account work through Cloud(). Login and Logout then go
// through SetRelayEnabled, which writes only against the revision it has just read. This global
// hook, if set, runs between that read and the write, so a test can change the configuration in
// the gap.
std::function<void()> g_before_relay_write;

// The official relay a credential without a relay URL is valid for.
inline constexpr std::string_view kOfficialRelay = cloudauth::kDefaultOfficialOrigin;

// Strips spaces, tabs, CR and LF at both ends, so " a b " gives "a b". Text of nothing but these
// characters gives an empty string, which callers treat as not set.
std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1));
}

// Sets sync.relay.enabled, retrying a concurrent change up to 3 times.
// Returns whether it was written; `skip` decides, on the configuration just
// read, that nothing should be written.
Result<bool> SetRelayEnabled(localconfig::Manager& m, bool on,
                             const std::function<bool(const localconfig::Config&)>& skip) {
  // Each attempt reads the revision and the configuration anew, since a conflict means both are
  // out of date. The reference to the current configuration is taken again after Reload and not
  // carried over from one round to the next.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto state = m.State();
    const auto& c = m.Current();
    // False means either "skipped" or "three conflicts in a row". Login passes no skip function,
    // so there false can only mean the conflicts.
    if (skip && skip(c)) return false;
    auto text = localconfig::Set("sync.relay.enabled", on ? "true" : "false", c);
    if (!text) return Fail(text.error());
    if (g_before_relay_write) g_before_relay_write();
    auto r = m.Replace(state.revision, *text);
    if (r) return true;
    // Only a concurrent change is worth another attempt; any other error would not be cured by
    // reading again and goes straight to the caller.
    if (!r.error().Is(localconfig::kErrConfigChanged)) return Fail(r.error());
    (void)m.Reload();
  }
  return false;
}

// Signs in first and then, unless --no-relay is given or a relay URL is configured, gets a relay
// credential and turns the relay on. The steps are not undone on failure: an error from the relay
// part is returned although the sign-in has already succeeded.
Status Login(const Ctx& parent, const Args& args, bool json) {
  static const char* kUsage = "usage: kivo cloud login [--cloud-url URL] [--no-browser] [--no-relay] [--json]";
  std::string url;
  bool no_browser = false, no_relay = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "--cloud-url") {
      if (i + 1 >= args.size()) return Fail(UsageError("flag needs an argument: --cloud-url"));
      url = args[++i];
    } else if (a.starts_with("--cloud-url=")) {
      // The prefix is 12 characters long, so "--cloud-url=abc" gives "abc". An empty value is
      // accepted and passed on as an empty URL, the same as without the flag.
      url = a.substr(12);
    } else if (a == "--no-browser") {
      no_browser = true;
    } else if (a == "--no-relay") {
      no_relay = true;
    } else if (a == "--json") {
      json = true;
    } else {
      return Fail(UsageError(kUsage));
    }
  }
  auto dir = localpaths::Dir();
  if (!dir) return Fail(dir.error());
  auto m = localconfig::Manager::Open(*dir + "/config.toml");
  if (!m) return Fail(m.error());
  // A copy, because SetRelayEnabled may reload the manager later while this function still uses
  // the values from before the sign-in.
  localconfig::Config cfg = (*m)->Current();
  // One limit of five minutes covers both the sign-in, which may wait for the user, and the relay
  // credential after it.
  auto [ctx, cancel] = runtime::Context::WithTimeout(parent, std::chrono::minutes(5));
  auto status = Cloud().Login(ctx, *dir, url, cfg.device_name, no_browser, json);
  if (!status) {
    cancel();
    return Fail(status.error());
  }
  // The relay counts as enabled only if sync as a whole and the relay are both switched on. These
  // values are reported unchanged when the relay step does not run.
  bool relay_enabled = cfg.sync.enabled && cfg.sync.relay.enabled;
  std::string relay_url = Trim(cfg.sync.relay.url);
  bool relay_step = false;
  // A configured relay URL, once trimmed, means the user has a relay of their own, so neither the
  // credential nor the switch is touched.
  if (!no_relay && relay_url.empty()) {
    relay_step = true;
    // Obtained before the switch is written, so if this fails the configuration does not end up
    // with a relay turned on that has no credential.
    auto advertised = Cloud().EnsureRelayCredential(ctx, *dir, cfg.device_name);
    if (!advertised) {
      cancel();
      return Fail(advertised.error());
    }
    auto wrote = SetRelayEnabled(**m, true, nullptr);
    if (!wrote) {
      cancel();
      return Fail(wrote.error());
    }
    if (!*wrote) {
      cancel();
      return Fail(Error::New(fmt::format(
          "signed in to Kivo Cloud as {}, but could not enable Rizizo Reriv: config.toml kept changing; run `kivo "
          "cloud login` again",
          status->account)));
    }
    relay_enabled = true;
    // An empty answer from the credential step stands for the official relay, and the output then
    // shows that address instead of a blank.
    relay_url = advertised->empty() ? std::string(kOfficialRelay) : *advertised;
    // Read again because the credential step may have changed the credential fields printed below.
    // If the read fails, the status from the sign-in is kept and the command still succeeds.
    if (auto again = Cloud().Status(*dir)) status = again;
  }
  cancel();
  if (json) {
    WriteJsonLine(stdout, Json{{"account", status->account},
                               {"cloud_url", status->cloud_url},
                               {"credential_expires_at_ms", status->credential_expires_at_ms},
                               {"credential_prefix", status->credential_prefix},
                               {"credential_rotate_after_ms", status->credential_rotate_after_ms},
                               {"relay_enabled", relay_enabled},
                               {"relay_url", relay_url},
                               {"signed_in", status->signed_in},
                               {"state", status->state}});
  } else if (relay_step && relay_enabled) {
    Write(stdout, fmt::format("Signed in to Kivo Cloud as {}. Rizizo Reriv enabled ({}).\n", status->account, relay_url));
  } else {
    Write(stdout, fmt::format("Signed in to Kivo Cloud as {}.\n", status->account));
  }
  return Ok();
}

// Takes the state from Cloud().Status and prints it as a record or as a sentence. Being signed out
// is an ordinary answer here and returns success; only a failed read or a wrong argument is an
// error.
Status StatusCmd(const Args& args, bool json) {
  for (const auto& a : args) {
    if (a != "--json") return Fail(UsageError("usage: kivo cloud status [--json]"));
    json = true;
  }
  auto dir = localpaths::Dir();
  if (!dir) return Fail(dir.error());
  auto s = Cloud().Status(*dir);
  if (!s) return Fail(s.error());
  if (json) {
    // The status record itself: its own keys in field order, the empty
    // ones left out except "signed_in" and "state".
    nlohmann::ordered_json j;
    j["signed_in"] = s->signed_in;
    if (s->reauth_required) j["reauth_required"] = true;
    j["state"] = s->state;
    auto put = [&j](const char* key, const std::string& v) {
      if (!v.empty()) j[key] = v;
    };
    // Zero means that a time is not known, so the key is left out instead of showing a date in
    // 1970.
    auto put_ms = [&j](const char* key, int64_t v) {
      if (v != 0) j[key] = v;
    };
    put("cloud_url", s->cloud_url);
    put("account", s->account);
    put("email", s->email);
    put("device_name", s->device_name);
    put_ms("signed_in_at_ms", s->signed_in_at_ms);
    put("relay_url", s->relay_url);
    put("credential_prefix", s->credential_prefix);
    put_ms("credential_expires_at_ms", s->credential_expires_at_ms);
    put_ms("credential_rotate_after_ms", s->credential_rotate_after_ms);
    // With the replace handler, bytes that are not valid UTF-8 become replacement characters; the
    // default handler would throw from dump.
    std::string out = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    Write(stdout, out);
    return Ok();
  }
  // Account names are passed through ForTerminal along with whether stdout is a terminal. The JSON
  // branch above prints them without it.
  bool tty = IsTerminalFd(1);
  if (s->state == "active") {
    std::string out = fmt::format("Signed in to Kivo Cloud ({}) as {}\n", s->cloud_url, ForTerminal(s->account, tty));
    if (!s->credential_prefix.empty()) out += "Managed relay credential: " + s->credential_prefix + "\n";
    Write(stdout, out);
  } else if (s->state == "reauth_required") {
    Write(stdout, fmt::format("Kivo Cloud session for {} ({}) expired or was revoked. Run `kivo cloud login` to sign "
                              "in again.\n",
                              ForTerminal(s->account, tty), s->cloud_url));
  } else {
    // Any state other than the two named above ends here, so a state added later would read as not
    // signed in.
    Write(stdout, "Not signed in to Kivo Cloud. Run `kivo cloud login` to sign in.\n");
  }
  return Ok();
}

// Signs out, then switches the relay off, and only then reports a failed revocation. That order
// matters: the relay switch is handled even if the server could not be reached to revoke the
// session.
Status Logout(const Ctx& parent, const Args& args, bool json) {
  bool keep_relay = false;
  for (const auto& a : args) {
    if (a == "--keep-relay") {
      keep_relay = true;
    } else if (a == "--json") {
      json = true;
    } else {
      return Fail(UsageError("usage: kivo cloud logout [--keep-relay] [--json]"));
    }
  }
  auto dir = localpaths::Dir();
  if (!dir) return Fail(dir.error());
  auto [ctx, cancel] = runtime::Context::WithTimeout(parent, std::chrono::seconds(10));
  auto out = Cloud().Logout(ctx, *dir);
  cancel();
  // This error means the sign-out itself failed, and the configuration is left alone. A failed
  // revocation arrives separately in revoke_error, inside a successful result.
  if (!out) return Fail(out.error());
  const char* key = std::getenv("KIVO_RELAY_ACCESS_KEY");
  // A relay key in the environment keeps the relay switch as it is, just as --keep-relay does. A
  // value of only white space counts as not set.
  if (!keep_relay && (key == nullptr || Trim(key).empty())) {
    // Best effort, silently: a custom relay or an already disabled one is
    // left alone.
    if (auto m = localconfig::Manager::Open(*dir + "/config.toml")) {
      (void)SetRelayEnabled(**m, false, [](const localconfig::Config& c) {
        // Evaluated on every attempt, so a custom relay that someone configures between two
        // attempts still prevents the write.
        return !c.sync.relay.url.empty() || !c.sync.relay.access_key.empty() || !c.sync.relay.enabled;
      });
    }
  }
  if (out->revoke_error) {
    return Fail(Wrapf("removed the local Kivo Cloud session, but revoking it on the server failed: " +
                          out->revoke_error->Text(),
                      *out->revoke_error));
  }
  if (json) {
    WriteJsonLine(stdout, Json{{"signed_out", true}});
  } else {
    Write(stdout, "Signed out of Kivo Cloud.\n");
  }
  return Ok();
}

}  // namespace

// Replaces the hook for the whole process; an empty function removes it again.
void SetBeforeRelayWriteForTesting(std::function<void()> fn) { g_before_relay_write = std::move(fn); }

// The json argument is the default from the caller. The subcommands' --json flag can only turn it
// on, not off.
Status RunCloudCmd(const Ctx& ctx, std::string_view sub, const Args& args, bool json) {
  if (sub == "login") return Login(ctx, args, json);
  if (sub == "status") return StatusCmd(args, json);
  if (sub == "logout") return Logout(ctx, args, json);
  return Fail(UsageError(TrimTrailingNewlines(HelpForCommand("cloud").value_or(""))));
}

}  // namespace kivo::cli
