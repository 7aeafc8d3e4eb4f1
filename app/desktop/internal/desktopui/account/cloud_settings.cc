/*
 * Keeps the cloud page's account state in step with the session file on disk, runs the sign-in,
 * relay set-up and sign-out, and draws the account group. Drawing first calls
 * `ensureCloudSessionLoaded`, which rereads the file only when it seems to have changed. A click
 * goes through `runOperation`, which does the slow work on a task and hands the result back as a
 * continuation on the UI thread; `cloudAccountState` is changed there, not on the task.
 * Configuration changes are made on the mirror's working copy and go out through `saveConfig`.
 */
#include "app/desktop/internal/desktopui/account/cloud_settings.h"

#include <sys/stat.h>

#include <filesystem>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/layout_tokens.h"
#include "app/desktop/internal/desktopkit/settings.h"
#include "app/desktop/internal/desktopui/account/cloud_session_watch.h"
#include "app/desktop/internal/desktopui/account/cloud_usage.h"
#include "app/desktop/internal/desktopui/mirror/live_mutations.h"
#include "app/desktop/internal/desktopui/plugins/plugin_settings.h"
#include "app/desktop/internal/desktopui/roomkit/busy_delay.h"
#include "app/desktop/internal/desktopui/settings/settings_widgets.h"
#include "internal/cloudauth/manager.h"
#include "internal/cloudauth/session_file.h"
#include "internal/localconfig/encode.h"
#include "internal/textutil/utf8.h"

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;

constexpr runtime::Duration kStatEvery = 400ms;

runtime::TimePoint nowOf(const accountView& v) { return v.live != nullptr ? v.live->now() : runtime::TimePoint{}; }

// Replaces only the first `%v`: "failed: %v" with the error "timeout" becomes "failed: timeout". A
// text without the placeholder is returned unchanged and the error's words are lost.
std::string fillError(std::string text, const Error& e) {
  if (size_t at = text.find("%v"); at != std::string::npos) text.replace(at, 2, e.Text());
  return text;
}

// Clears the fetch times along with the figures, so nothing of the previous account's usage
// carries over to the next one.
void usageReset(cloudAccountState& c) {
  c.usageLoaded = c.usageLoading = c.usageStale = false;
  c.usage = {};
  c.usageErr.clear();
  c.usageFetchedAt = c.usageLastTryAt = runtime::TimePoint{};
}

// Compares who signed in, where and when, and leaves the tokens out, since a refresh replaces
// those without being a new sign-in.
bool sameSignIn(const cloudauth::Session& a, const cloudauth::Session& b) {
  return a.cloud_url == b.cloud_url && a.user.clerk_user_id == b.user.clerk_user_id &&
         a.signed_in_at_ms == b.signed_in_at_ms;
}

// Leaves `err`, `notice` and the recorded file stamps alone; callers set those as they need.
void signedOut(cloudAccountState& c) {
  c.signedIn = c.reauthRequired = false;
  c.session = {};
  usageReset(c);
}

// The name is copied into the callback, so the manager can be used on a task after the
// configuration it came from is gone.
std::shared_ptr<cloudauth::Manager> newCloudManager(const cloudAccountState& c, const std::string& dir,
                                                    std::string deviceName) {
  return cloudauth::NewManager(dir, c.httpClient, nullptr,
                               [name = std::move(deviceName)] { return name; });
}

// The common start of an operation: the guard has passed. Runs `work` on an
// owned task under `limit` and hands its continuation back, numbered.
using Work = std::function<accountContinuation(const runtime::Context&)>;
// The callers check `busy` first; this function does not. `work` runs off the UI thread and may
// use only what it captured, while the continuation it returns gets a fresh `accountView`. Without
// a running mirror nothing starts and the state stays as it was.
void runOperation(const accountView& v, runtime::Duration limit, std::string_view label, Work work) {
  cloudAccountState& c = v.cloud;
  if (v.live == nullptr || !v.live->core) return;
  // Held by the task too, so the context and clock it uses outlive the window's own reference.
  std::shared_ptr<LiveCore> core = v.live->core;
  auto [ctx, cancel] = runtime::Context::WithTimeout(core->ctx, limit, &core->clock);
  c.busy = true;
  c.busySince = nowOf(v);
  c.busyLabel = v.tr(label);
  c.err.clear();
  c.notice.clear();
  c.cancel = cancel;
  // Numbers the operations so that a late result can be told apart from the current one.
  const uint64_t op = ++c.op;
  v.live->spawn([core, ctx = ctx, cancel = cancel, op, work = std::move(work), resume = v.resume] {
    auto apply = work(ctx);
    (void)postWithin(*core, core->ctx, resume([op, apply](const accountView& v) {
      cloudAccountState& c = v.cloud;
      // A cancelled operation overtaken by a newer one: the newer one owns
      // the busy state now.
      if (op != c.op) return;
      c.busy = false;
      c.busySince = runtime::TimePoint{};
      c.busyLabel.clear();
      c.cancel = nullptr;
      // A zero time makes the next `ensureCloudSessionLoaded` look at the file at once, since the
      // operation may have rewritten it.
      c.lastStatAt = runtime::TimePoint{};
      apply(v);
    }));
    cancel();
  });
}

// A blank address, spaces included, is how the configuration expresses the official relay.
bool relayURLBlank(const localconfig::Config& cfg) { return textutil::TrimSpace(cfg.sync.relay.url).empty(); }

std::string deviceNameOf(const localconfig::Config& cfg) { return std::string(textutil::TrimSpace(cfg.device_name)); }

// A running operation hides the sign-in state behind its own label, which `runOperation` has
// already translated.
void statusPill(const accountPage& f) {
  const cloudAccountState& c = f.room.cloud;
  f.ui.Key("cloud-pill");
  if (c.showBusy(f.now())) {
    settingsPill(f.ui, f.kit, c.busyLabel, desktopkit::StatusWarning, true, false);
  } else if (c.signedIn) {
    settingsPill(f.ui, f.kit, f.tr("已登录"), desktopkit::StatusSuccess, true, false);
  } else if (c.reauthRequired) {
    settingsPill(f.ui, f.kit, f.tr("需重新登录"), desktopkit::StatusWarning, true, false);
  } else {
    settingsPill(f.ui, f.kit, f.tr("未登录"), desktopkit::StatusNeutral, false, false);
  }
}

}  // namespace

// True only once the operation has lasted past the busy delay, so short ones do not flicker. To
// decide whether a new operation may start, use `busy` itself.
bool cloudAccountState::showBusy(runtime::TimePoint now) const {
  if (!busy) return false;
  return busyDelay{busySince}.shown(now, true);
}

// The folder holding the configuration file: "/p/work/config.json" gives "/p/work". Empty without
// a mirror or a known path, and callers treat that as having no session file.
std::string cloudProfileDir(const accountView& v) {
  if (v.live == nullptr || !v.live->configState.is_object()) return "";
  std::string path = v.live->configState.value("path", std::string());
  if (textutil::TrimSpace(path).empty()) return "";
  return std::filesystem::path(path).parent_path().string();
}

namespace {

// Starts the profile folder's watch once per folder; its changes wake the
// window through the mirror.
void watchSessionFolder(const accountView& v, const std::string& dir) {
  cloudAccountState& c = v.cloud;
  // Forgetting the tried folder as well lets a later switch back on start a new watch for it.
  if (!c.watchFiles) {
    c.watch.reset();
    c.watchTried.clear();
    return;
  }
  if (c.watchTried == dir || v.live == nullptr || !v.live->core) return;
  // Recorded before the attempt, so a folder that cannot be watched is not tried again on every
  // frame.
  c.watchTried = dir;
  // The callback runs on the watch's thread, so it holds only the wake state and never touches the
  // view or the account.
  std::shared_ptr<WakeState> wake = v.live->core->wake;
  c.watch = cloudSessionWatch::Start(dir, std::string(cloudauth::kSessionFileName), [wake] { wake->Wake(); });
}

}  // namespace

// A live watch on another folder does not count: after a profile switch it says nothing about the
// session now loaded.
bool cloudSessionWatched(const cloudAccountState& c) {
  return c.watch && c.watch->alive() && c.watch->dir() == c.loadedDir;
}

// Cheap enough to call on each frame: it returns early while the last look is recent, then again
// when the file's stamps are unchanged, and parses the file only after both. Without a profile
// folder it leaves the state as it is.
void ensureCloudSessionLoaded(const accountView& v) {
  cloudAccountState& c = v.cloud;
  const std::string dir = cloudProfileDir(v);
  if (dir.empty()) return;
  const runtime::TimePoint now = nowOf(v);
  watchSessionFolder(v, dir);
  // A change the watch saw is looked at now; else at most every 400 ms
  // (only frames drawn for other reasons look while the folder is watched).
  const bool changed = c.watch && c.watch->Changed();
  if (!changed && dir == c.loadedDir && c.lastStatAt != runtime::TimePoint{} && now - c.lastStatAt < kStatEvery) {
    return;
  }
  c.lastStatAt = now;
  const std::string file = (std::filesystem::path(dir) / cloudauth::kSessionFileName).string();
  struct stat st {};
  // Any failure of `stat` counts as having no file, not just a missing one.
  if (::stat(file.c_str(), &st) != 0) {
    // Nothing to do if this was already known, which spares resetting the state at each look.
    if (dir == c.loadedDir && !c.hasFile && !c.signedIn && !c.reauthRequired) return;
    c.loadedDir = dir;
    c.hasFile = false;
    c.loadedModNs = c.loadedSize = 0;
    c.loadedInode = 0;
    signedOut(c);
    return;
  }
  const int64_t mod = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  const auto size = static_cast<int64_t>(st.st_size);
  const auto inode = static_cast<uint64_t>(st.st_ino);
  // The inode too: an atomic replace within one timestamp tick and of the
  // same size is still a new file.
  if (dir == c.loadedDir && c.hasFile && mod == c.loadedModNs && size == c.loadedSize && inode == c.loadedInode) {
    return;
  }
  // Both are copied before the fields below are overwritten, for the comparison at the end.
  const std::string previousDir = c.loadedDir;
  const cloudauth::Session previous = c.session;
  c.loadedDir = dir;
  c.hasFile = true;
  // The stamps are those taken before the load. If the file is replaced in between, the next look
  // sees different stamps and loads again. They are also kept when the load fails, so an
  // unreadable file is retried only after it changes.
  c.loadedModNs = mod;
  c.loadedSize = size;
  c.loadedInode = inode;
  auto loaded = cloudauth::LoadSession(dir);
  if (!loaded || !loaded->exists) {
    signedOut(c);
    return;
  }
  // A state other than these two leaves both flags false, which the page shows as not signed in.
  const std::string state = loaded->session.EffectiveState();
  c.signedIn = state == cloudauth::kStateActive;
  c.reauthRequired = state == cloudauth::kStateReauthRequired;
  c.session = std::move(loaded->session);
  // A token refresh of the same sign-in keeps the usage snapshot.
  if (dir == previousDir && sameSignIn(c.session, previous)) return;
  usageReset(c);
}

// Signs in, stores the session and, if asked, obtains the relay credential, all as one operation.
// Does nothing while another operation runs.
void startCloudLogin(const accountView& v, bool autoProvision, const localconfig::Config& cfg) {
  cloudAccountState& c = v.cloud;
  if (c.busy || v.live == nullptr) return;
  const std::string dir = cloudProfileDir(v);
  const std::string device = deviceNameOf(cfg);
  // A relay address entered by the user is kept: the official relay is set up only if the field
  // was blank at the click.
  const bool provision = autoProvision && relayURLBlank(cfg);
  auto manager = newCloudManager(c, dir, device);
  cloudauth::LoginOptions o;
  o.DeviceName = device;
  // The window's link hook, else the system browser; the page never opens
  // anything but the sign-in page's http(s) address.
  auto opener = v.linkHook;
  o.OpenBrowser = [opener](const std::string& url) -> Status {
    return opener ? opener(url) : cloudauth::OpenSystemBrowser(url);
  };
  o.HTTPClient = c.httpClient.get();
  auto login = c.loginFn;
  auto client = c.httpClient;  // kept alive for the task
  // Captures copies of everything it needs, as neither `v` nor `cfg` lives until the task runs.
  runOperation(v, 300s, "等待浏览器登录…", [=](const runtime::Context& ctx) -> accountContinuation {
    (void)client;
    auto signedIn = login ? login(ctx, o) : cloudauth::Login(ctx, o);
    std::optional<Error> err;
    cloudauth::Session session;
    std::optional<cloudauth::DeviceCredential> credential;
    if (!signedIn) {
      err = signedIn.error();
    } else {
      auto stored = manager->SetSession(*signedIn);
      if (stored) {
        session = *stored;
      } else {
        err = stored.error();
      }
    }
    // Needs the stored session, so it runs only after `SetSession` succeeded. It also returns a
    // session, which replaces the earlier one as the newer state.
    if (!err && provision) {
      auto issued = manager->EnsureDeviceCredential(ctx);
      if (issued) {
        credential = issued->first;
        session = issued->second;
      } else {
        err = issued.error();
      }
    }
    // Has to be read here on the task. `runOperation` cancels `ctx` as soon as the work is over,
    // so the continuation would see every sign-in as cancelled.
    const bool cancelled = ctx.Err() && ctx.Err()->Is(runtime::kCanceled);
    return [=](const accountView& v) {
      cloudAccountState& c = v.cloud;
      const std::string state = session.EffectiveState();
      // Applied before the error is looked at: if the sign-in worked and only the relay credential
      // failed, the user stays signed in and sees the error too.
      if (state == cloudauth::kStateActive) {
        usageReset(c);
        c.signedIn = true;
        c.reauthRequired = false;
        c.session = session;
      } else if (state == cloudauth::kStateReauthRequired) {
        c.signedIn = false;
        c.reauthRequired = true;
        c.session = session;
      }
      if (err) {
        // The user's own cancel is not reported as a failure.
        if (!cancelled) c.err = fillError(v.tr(kCloudSignInFailed), *err);
        return;
      }
      c.err.clear();
      if (credential) applyCloudRelayCredential(v, *credential);
    };
  });
}

// Obtains the relay credential for an account already signed in, then turns the official relay on.
// The configuration is saved only on success.
void provisionCloudRelay(const accountView& v, const localconfig::Config& cfg) {
  cloudAccountState& c = v.cloud;
  if (c.busy || !c.signedIn) return;
  const std::string dir = cloudProfileDir(v);
  auto manager = newCloudManager(c, dir, deviceNameOf(cfg));
  const cloudauth::Session seed = c.session;
  runOperation(v, 30s, "正在配置中转…", [=](const runtime::Context& ctx) -> accountContinuation {
    // Without a profile folder there is no file to read the session from, so the manager is given
    // the one the page holds.
    if (dir.empty()) (void)manager->SetSession(seed);
    auto issued = manager->EnsureDeviceCredential(ctx);
    std::optional<Error> err;
    if (!issued) err = issued.error();
    // On failure the manager's current session is taken, because the attempt may have found the
    // sign-in lapsed; the continuation then switches the page to signing in again.
    cloudauth::Session after = issued ? issued->second : manager->Current().first;
    std::optional<cloudauth::DeviceCredential> credential;
    if (issued) credential = issued->first;
    return [=](const accountView& v) {
      cloudAccountState& c = v.cloud;
      if (err) {
        if (after.EffectiveState() == cloudauth::kStateReauthRequired) {
          c.signedIn = false;
          c.reauthRequired = true;
          c.session = after;
        }
        c.err = fillError(v.tr(kCloudProvisionFailed), *err);
        return;
      }
      c.signedIn = true;
      c.reauthRequired = false;
      c.session = after;
      c.err.clear();
      // Set whenever `err` is not: both come from the same `issued`, so the dereference is valid
      // past the return above.
      applyCloudRelayCredential(v, *credential);
    };
  });
}

void startCloudLogout(const accountView& v, const localconfig::Config&) {
  cloudAccountState& c = v.cloud;
  if (c.busy || !c.signedIn) return;
  const std::string dir = cloudProfileDir(v);
  auto manager = newCloudManager(c, dir, "");
  const cloudauth::Session seed = c.session;
  runOperation(v, 15s, "正在退出…", [=](const runtime::Context& ctx) -> accountContinuation {
    if (dir.empty()) (void)manager->SetSession(seed);
    auto out = manager->Logout(ctx);
    // The local session is gone either way; a failed revocation is said,
    // since the cloud may still accept the old tokens.
    const bool unconfirmed = !out || out->revoke_error.has_value();
    return [unconfirmed](const accountView& v) {
      cloudAccountState& c = v.cloud;
      signedOut(c);
      c.err.clear();
      if (unconfirmed) c.notice = std::string(kCloudLogoutUnconfirmed);
      if (v.live == nullptr) return;
      localconfig::Config cfg = pluginWorkingConfig(*v.live);
      auto& relay = cfg.sync.relay;
      // True only for an enabled relay with no address and no access key from any source. Such a
      // relay depended on this account and is switched off; one with its own address or key, as in
      // a self-hosted setup, stays on.
      const bool official = relayURLBlank(cfg) && relay.enabled && !relay.access_key_set && !relay.env_access_key_set &&
                            textutil::TrimSpace(relay.access_key).empty();
      if (!official) return;
      relay.enabled = false;
      v.saveConfig(cfg);
    };
  });
}

// Frees the page at once, without waiting for the task to notice. It does not advance `op`, so
// unless a newer operation starts, the cancelled one still delivers its continuation; a sign-in
// then stays silent through its `cancelled` flag.
void cancelCloudOperation(const accountView& v) {
  cloudAccountState& c = v.cloud;
  if (c.cancel) {
    c.cancel();
    c.cancel = nullptr;
  }
  c.busy = false;
  c.busySince = runtime::TimePoint{};
  c.busyLabel.clear();
  c.err.clear();
}

// Turns the official relay on by enabling the relay with an empty address; the credential itself
// is not written to the configuration. The address drafts are cleared too, so the relay settings
// do not go on showing the old address.
void applyCloudRelayCredential(const accountView& v, const cloudauth::DeviceCredential&) {
  if (v.live == nullptr) return;
  localconfig::Config cfg = pluginWorkingConfig(*v.live);
  cfg.sync.relay.enabled = true;
  cfg.sync.relay.url.clear();
  v.relay.urlDraft.clear();
  v.relay.urlSynced.clear();
  v.saveConfig(cfg);
}

void cloudAccountGroup(const accountPage& f) {
  // Comes first, so that everything drawn below shows the session as of this frame.
  ensureCloudSessionLoaded(f.room);
  cloudAccountState& c = f.room.cloud;
  const bool accountBusy = c.showBusy(f.now());
  // Buttons look disabled only once the delay has passed, which keeps a quick operation from
  // making them blink. `blocked` below covers the time before that.
  const bool disabled = f.showBusy() || accountBusy;
  // A click starts nothing while anything runs, shown or not yet.
  const bool blocked = f.busy() || c.busy;
  // The sign-in, and the new sign-in of a lapsed session.
  auto signInButton = [&](const char* key, std::string_view label) {
    f.ui.Key(key);
    if (desktopkit::Button(f.kit, f.ui, f.tr(label),
                           {.Variant = desktopkit::ButtonPrimary, .Size = desktopkit::SizeSmall, .Disabled = disabled})
            .clicked &&
        !blocked) {
      startCloudLogin(f.room, true, f.copy);
    }
  };
  f.ui.Key("cloud-account");
  desktopkit::SettingsGroup(
      f.kit, f.ui, f.tr("账号"), [&] { statusPill(f); }, "", [&] {
        if (c.signedIn) {
          // The account's plan beside its name, once the usage has told it.
          std::function<void()> plan;
          if (c.usageLoaded) {
            std::string label = relayUsageMetrics(f.room.cloud, f.room.frame, f.now()).planLabel;
            if (!label.empty()) {
              // `label` is copied since it goes out of scope before the row draws it; `f` may be a
              // reference because the row is drawn within this call.
              plan = [&f, label] {
                f.ui.Key("cloud-tier-pill");
                settingsPill(f.ui, f.kit, label, desktopkit::StatusAccent, false, false);
              };
            }
          }
          f.ui.Key("cloud-user");
          desktopkit::SettingsRow(f.kit, f.ui, c.session.user.DisplayLabel(), f.tr("已连接，可使用云服务功能。"), false,
                                  plan, [&] {
                                    f.ui.Key("cloud-logout");
                                    if (desktopkit::Button(f.kit, f.ui, f.tr("退出登录"),
                                                           {.Variant = desktopkit::ButtonDanger,
                                                            .Size = desktopkit::SizeSmall,
                                                            .Disabled = disabled})
                                            .clicked &&
                                        !blocked) {
                                      startCloudLogout(f.room, f.copy);
                                    }
                                  });
        } else if (c.reauthRequired) {
          f.ui.Key("cloud-reauth");
          desktopkit::SettingsRow(f.kit, f.ui, c.session.user.DisplayLabel(),
                                  f.tr("登录已失效，请重新登录以恢复官方服务。"), false, nullptr, [&] {
                                    signInButton("cloud-reauth-btn", "重新登录");
                                  });
        } else {
          f.ui.Key("cloud-signin");
          desktopkit::SettingsRow(f.kit, f.ui, f.tr("登录账号"), f.tr("登录后可使用官方中转等云功能。"), false, nullptr,
                                  [&] {
                                    // Cancel takes the sign-in button's place. It is offered only
                                    // in this signed-out row, and only once the operation counts
                                    // as shown.
                                    if (accountBusy) {
                                      f.ui.Key("cloud-cancel");
                                      if (desktopkit::Button(f.kit, f.ui, f.tr("取消"),
                                                             {.Variant = desktopkit::ButtonSecondary,
                                                              .Size = desktopkit::SizeSmall})
                                              .clicked) {
                                        cancelCloudOperation(f.room);
                                      }
                                      return;
                                    }
                                    signInButton("cloud-login-btn", "登录");
                                  });
        }
        if (!c.err.empty()) {
          f.ui.Key("cloud-err");
          // `err` was translated when it was set, with the error's words filled in; `notice` below
          // is stored untranslated and looked up while drawing.
          settingsNoteRow(f.ui, f.kit, c.err);
        }
        if (!c.notice.empty()) {
          f.ui.Key("cloud-notice");
          settingsNoteRow(f.ui, f.kit, f.tr(c.notice));
        }
      });
  // The pill's delay: draw again when it is due.
  if (c.busy && !accountBusy) {
    const runtime::TimePoint now = f.now();
    if (auto due = busyDelay{c.busySince}.dueAfter(now)) {
      f.ui.RequestFrameAfter(std::chrono::duration<double, std::milli>(*due - now).count());
    }
  }
}

// The account group goes first because it loads the session, which the services group can then
// rely on in the same frame.
void cloudSettingsContent(const accountPage& f) {
  cloudAccountGroup(f);
  cloudServicesGroup(f);
}

}  // namespace kivo::desktopui
