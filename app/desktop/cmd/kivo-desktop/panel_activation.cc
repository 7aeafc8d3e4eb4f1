#include "app/desktop/cmd/kivo-desktop/panel_activation.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/desktop/cmd/kivo-desktop/native_role.h"
#include "app/desktop/internal/desktopprocess/executable.h"
#include "app/desktop/internal/desktopprocess/ipc.h"
#include "app/desktop/internal/desktopprocess/launch.h"
#include "app/desktop/internal/quickpanel/errors.h"
#include "app/desktop/internal/quickpanel/wayland_platform.h"
#include "app/desktop/internal/setupflow/flow.h"
#include "internal/base/mutex.h"
#include "internal/localapi/client.h"
#include "internal/localpaths/localpaths.h"

namespace kivo::desktop {
namespace {

namespace dp = desktopprocess;
using namespace std::chrono_literals;
using nlohmann::json;

int64_t Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t).count();
}

// The status record of a role, or its error.
Result<nlohmann::ordered_json> Status_(const runtime::Context& ctx, const std::string& profile,
                                       const std::string& role) {
  nlohmann::ordered_json out;
  if (Status s = dp::Call(ctx, profile, role, "status", std::nullopt, &out); !s) return Fail(s.error());
  return out;
}

Result<nlohmann::ordered_json> Status_(const runtime::Context& ctx, const RoleLink& roles, const std::string& role) {
  nlohmann::ordered_json out;
  if (Status s = roles.call(ctx, role, "status", std::nullopt, &out); !s) return Fail(s.error());
  return out;
}

bool Flag(const nlohmann::ordered_json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_boolean() && j[key].get<bool>();
}

std::string Canonical(const std::string& p) {
  std::error_code ec;
  auto c = std::filesystem::canonical(p, ec);
  return (ec ? std::filesystem::path(p) : c).lexically_normal().string();
}

// Whether the panel runs (warm) and shows.
struct PanelState {
  bool warm = false, visible = false, known = false;  // known: from the directory
};

PanelState PanelNow(const runtime::Context& ctx, const RoleLink& roles) {
  if (roles.directory) {
    if (auto r = roles.directory->Find(dp::kRoleQuickPanel)) return {true, r->visible, true};
  }
  auto status = Status_(ctx, roles, dp::kRoleQuickPanel);
  return {status.has_value(), status && Flag(*status, "visible"), false};
}

// Whether the target names a process or window of this program: the
// helper (this process, in the helper), the main window or the panel,
// and the cue, the stack's overlay or the update window where the
// directory knows them (those three are never probed: an opening asks no
// more of the roles than it did before they told the helper).
bool OneOfOurs(const runtime::Context& ctx, const RoleLink& roles, const quickpanel::Target& t) {
  if (t.PID == ::getpid()) return true;
  for (const char* role : {dp::kRoleHelper, dp::kRoleGui, dp::kRoleQuickPanel}) {
    // The directory is the helper's own: the helper is this process.
    if (roles.directory && role == std::string(dp::kRoleHelper)) continue;
    if (roles.directory && roles.directory->Find(role)) {
      if (roles.directory->Owner({role}, t.PID, uint64_t(t.ID))) return true;
      continue;
    }
    if (auto info = roles.probe(ctx, role); info && info->pid == t.PID) return true;
  }
  return roles.directory &&
         roles.directory->Owner({dp::kRoleCue, dp::kRoleStack, dp::kRoleUpdate}, t.PID, uint64_t(t.ID));
}

// Whether the main window has the keyboard focus; a window that cannot
// say (but runs) counts as focused.
bool GuiFocused(const runtime::Context& ctx, const RoleLink& roles) {
  if (roles.directory) {
    if (auto r = roles.directory->Find(dp::kRoleGui)) return r->focused;
  }
  auto gui = Status_(ctx, roles, dp::kRoleGui);
  return gui ? Flag(*gui, "focused") : !gui.error().Is(dp::kErrUnavailable);
}

}  // namespace

RoleLink ProfileRoles(const std::string& profile, std::shared_ptr<dp::RoleDirectory> directory) {
  RoleLink link;
  link.call = [profile](const runtime::Context& ctx, const std::string& role, const std::string& command,
                        const std::optional<json>& payload, nlohmann::ordered_json* result) {
    return dp::Call(ctx, profile, role, command, payload, result);
  };
  link.probe = [profile](const runtime::Context& ctx, const std::string& role) { return dp::Probe(ctx, profile, role); };
  link.directory = std::move(directory);
  return link;
}

nlohmann::ordered_json EncodeActivation(const PanelActivation& a) {
  nlohmann::ordered_json j;
  j["target"] = {{"ID", a.target.ID}, {"PID", a.target.PID}, {"Born", a.target.Born}, {"Name", a.target.Name}};
  if (!a.error.empty()) j["error"] = a.error;
  if (a.favorites) j["favorites"] = true;
  if (!a.action.empty()) j["action"] = a.action;
  if (!a.trigger.empty()) j["trigger"] = a.trigger;
  if (!a.warmth.empty()) j["warmth"] = a.warmth;
  if (a.pre_ipc_ns) j["pre_ipc_ns"] = a.pre_ipc_ns;
  if (a.target_capture_ns) j["target_capture_ns"] = a.target_capture_ns;
  if (a.process_launch_ns) j["process_launch_ns"] = a.process_launch_ns;
  return j;
}

Result<PanelActivation> DecodeActivation(const json& j) {
  auto bad = [] { return Fail(Error::New("invalid panel activation")); };
  if (!j.is_object()) return bad();
  PanelActivation a;
  // Integers only, in range: a float or a string is refused, never cut.
  auto u64 = [](const json& v, uint64_t& out) {
    if (!v.is_number_integer() || (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() < 0)) {
      return false;
    }
    out = v.get<uint64_t>();
    return true;
  };
  auto i64 = [](const json& v, int64_t& out) {
    if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX))) return false;
    out = v.get<int64_t>();
    return true;
  };
  if (auto t = j.find("target"); t != j.end()) {
    if (!t->is_object()) return bad();
    uint64_t id = 0, born = 0;
    int64_t pid = 0;
    if (t->contains("ID") && !u64((*t)["ID"], id)) return bad();
    if (t->contains("Born") && !u64((*t)["Born"], born)) return bad();
    if (t->contains("PID") && (!i64((*t)["PID"], pid) || pid < 0 || pid > INT32_MAX)) return bad();
    if (t->contains("Name")) {
      if (!(*t)["Name"].is_string()) return bad();
      a.target.Name = (*t)["Name"].get<std::string>();
    }
    a.target.ID = static_cast<uintptr_t>(id);
    a.target.PID = static_cast<int>(pid);
    a.target.Born = born;
  }
  for (auto [key, out] : {std::pair{"error", &a.error}, std::pair{"action", &a.action},
                          std::pair{"trigger", &a.trigger}, std::pair{"warmth", &a.warmth}}) {
    if (!j.contains(key)) continue;
    if (!j[key].is_string()) return bad();
    *out = j[key].get<std::string>();
  }
  if (j.contains("favorites")) {
    if (!j["favorites"].is_boolean()) return bad();
    a.favorites = j["favorites"].get<bool>();
  }
  for (auto [key, out] : {std::pair{"pre_ipc_ns", &a.pre_ipc_ns}, std::pair{"target_capture_ns", &a.target_capture_ns},
                          std::pair{"process_launch_ns", &a.process_launch_ns}}) {
    if (j.contains(key) && !i64(j[key], *out)) return bad();
  }
  return a;
}

PanelActivation LauncherCapture() {
  auto p = quickpanel::NewNative();
  PanelActivation a;
  auto t = p->Capture();
  if (t) a.target = *t;
  else a.error = quickpanel::FailureCode(t.error());
  if (auto* c = quickpanel::As<quickpanel::Closer>(p.get())) c->Close();
  return a;
}

Status ActivateQuickPanel(const runtime::Context& ctx, const RoleLink& roles, const std::string& action,
                          const PanelCapture& capture, const std::string& trigger,
                          std::chrono::steady_clock::time_point trigger_time, const PanelLaunch& launch) {
  const PanelState panel = PanelNow(ctx, roles);
  if (panel.warm && panel.visible) {
    const char* cmd = action == "toggle" ? "close" : action == "favorites" ? "favorites" : "focus";
    return roles.call(ctx, dp::kRoleQuickPanel, cmd, std::nullopt, nullptr);
  }
  auto capture_start = std::chrono::steady_clock::now();
  PanelActivation a;
  a.error = "target";
  if (capture) a = capture();
  // The program's own windows are never targets. An X window that names
  // no process is another program's (every window of this one names its
  // process): a target as it is. Wayland names no window: the main window
  // having the focus is the only sign that the target would be the
  // program itself.
  const bool ours = a.target.PID != 0                               ? OneOfOurs(ctx, roles, a.target)
                    : a.target.ID == quickpanel::kWaylandTargetID ? GuiFocused(ctx, roles)
                                                                  : false;
  if (ours) {
    a.target = {};
    a.error = "target";
  }
  a.action = action;
  a.favorites = action == "favorites";
  a.trigger = trigger;
  a.warmth = panel.warm ? "warm" : "cold";
  a.target_capture_ns = Since(capture_start);
  auto launch_start = std::chrono::steady_clock::now();
  // A panel the directory knows runs: nothing to start or to ask.
  if (launch && !panel.known) {
    if (Status s = launch(ctx); !s) return s;
  }
  if (!panel.warm) a.process_launch_ns = Since(launch_start);
  a.pre_ipc_ns = Since(trigger_time);
  return roles.call(ctx, dp::kRoleQuickPanel, "activate", json(EncodeActivation(a)), nullptr);
}

void OpenQuickPanelFromHelper(const std::shared_ptr<dp::RoleDirectory>& directory, const std::string& profile,
                              const std::string& socket, const std::string& action, const std::string& trigger) {
  auto trigger_time = std::chrono::steady_clock::now();
  PanelActivation captured = LauncherCapture();
  NativeAsync([=](const runtime::Context& ctx) -> Status {
    static base::Mutex opening;
    base::MutexLock l(opening);
    Status s = ActivateQuickPanel(
        ctx, ProfileRoles(profile, directory), action, [captured] { return captured; }, trigger, trigger_time,
        [&](const runtime::Context& c) -> Status {
          auto launched = dp::Launch(c, profile, socket, dp::kRoleQuickPanel, {});
          if (!launched) return Fail(launched.error());
          return Ok();
        });
    if (!s) std::fprintf(stderr, "helper: open the quick panel: %s\n", s.error().Text().c_str());
    return s;
  });
}

Status RunQuickPanelEntry(const std::string& action) {
  auto trigger_time = std::chrono::steady_clock::now();
  // Resolved, not created: a profile that is not there is the user's to
  // set up, and this entry only tells so.
  auto dir = localpaths::ResolveDir();
  if (!dir) return Fail(dir.error());
  std::error_code ec;
  auto st = std::filesystem::status(*dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return Fail(Error::New(ec.message()));
  if (!std::filesystem::exists(st)) {
    return Fail(Error::New("profile is not initialized and kivod is not running; run kivo-desktop to complete setup"));
  }
  if (!std::filesystem::is_directory(st)) return Fail(Error::New("invalid profile directory"));
  // The panel never starts a service on a profile that setup or an import
  // still holds, and says so before asking whether a service runs. (A
  // missing profile is told apart above: it needs the desktop's setup.)
  if (Status admitted = setupflow::CheckAdmission(*dir); !admitted) return admitted;
  std::string canonical = Canonical(*dir);
  const char* sock_env = std::getenv("KIVO_SOCK");
  std::string socket = sock_env && *sock_env ? sock_env : (std::filesystem::path(canonical) / "kivo.sock").string();
  {
    api::Client client(socket);
    auto [ctx, cancel] = runtime::Context::WithTimeout(runtime::Context::Background(), 1s);
    auto svc = client.Service(ctx);
    cancel();
    if (!svc) return Fail(svc.error().Wrap("kivod is not running or unavailable"));
    std::string sdir = svc->is_object() && (*svc)["directory"].is_string() ? (*svc)["directory"].get<std::string>() : "";
    std::error_code aec;
    auto abs = std::filesystem::absolute(sdir, aec);
    if (sdir.empty() || Canonical(aec ? sdir : abs.string()) != canonical) {
      return Fail(Error::New("kivod socket belongs to a different profile"));
    }
    bool retiring = (*svc)["retiring"].is_boolean() && (*svc)["retiring"].get<bool>();
    bool temporary = (*svc)["mode"].is_string() && (*svc)["mode"].get<std::string>() == "cli-temporary";
    if (retiring || temporary) return Fail(Error::New("current kivod service is unavailable for Quick Panel"));
  }
  if (Status s = setupflow::CheckAdmission(canonical); !s) return s;
  // The first call to a role hashes this program's own file, which on a
  // loaded machine alone can take longer than the helper is given to
  // answer: it is done before that bound starts (a failure shows in the
  // call below as before).
  (void)dp::SelfExecutable();
  {
    auto [ctx, cancel] = runtime::Context::WithTimeout(runtime::Context::Background(), 2s);
    auto helper = Status_(ctx, canonical, dp::kRoleHelper);
    cancel();
    if (helper && Flag(*helper, "paused")) return Fail(Error::New("desktop integration is paused for migration"));
    if (!helper && !helper.error().Is(dp::kErrUnavailable)) {
      return Fail(helper.error().Wrap("cannot verify tray pause state"));
    }
  }
  auto [ctx, cancel] = runtime::Context::WithTimeout(runtime::Context::Background(), 30s);
  Status s = ActivateQuickPanel(ctx, ProfileRoles(canonical), action, LauncherCapture, "cli", trigger_time,
                                [&](const runtime::Context& c) -> Status {
                                  auto l = dp::Launch(c, canonical, socket, dp::kRoleQuickPanel, {});
                                  if (!l) return Fail(l.error());
                                  return Ok();
                                });
  cancel();
  return s;
}

}  // namespace kivo::desktop
