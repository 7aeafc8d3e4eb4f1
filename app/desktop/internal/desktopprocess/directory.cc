/*
 * Converts role records to and from JSON and keeps the last accepted record of each role in a map.
 * Tell fills the map, Forget and Find remove from it, and Owner is built on Find, so its answers
 * rest on the same check that the process still runs. TellHelper is the sending end and passes the
 * same JSON to the helper role.
 */
#include "app/desktop/internal/desktopprocess/directory.h"

#include <limits>

#include "app/desktop/internal/desktopprocess/ipc.h"

namespace kivo::desktopprocess {

using nlohmann::json;

nlohmann::ordered_json RecordToJson(const RoleRecord& r) {
  return {{"role", r.role},       {"pid", r.pid},         {"born", r.born},
          {"windows", r.windows}, {"visible", r.visible}, {"focused", r.focused}};
}

namespace {

bool Unsigned(const json& v, uint64_t max, uint64_t& out) {
  // A json value built from a plain int is stored as signed and a parsed 7 as unsigned, so both
  // kinds are taken; -3 and 7.5 fail here.
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0)) return false;
  const uint64_t got = v.get<uint64_t>();
  if (got > max) return false;
  out = got;
  return true;
}

}  // namespace

Result<RoleRecord> RecordFromJson(const json& j) {
  auto bad = [](const char* what) { return Fail(Error::New(std::string("invalid role record: ") + what)); };
  if (!j.is_object()) return bad("not an object");
  RoleRecord r;
  auto role = j.find("role");
  if (role == j.end() || !role->is_string() || !ValidRole(role->get<std::string>())) return bad("role");
  r.role = role->get<std::string>();
  uint64_t pid = 0;
  auto p = j.find("pid");
  // The bound is checked before the cast below, so a pid of 1 << 40 is refused instead of being
  // cut down to some other process's pid.
  if (p == j.end() || !Unsigned(*p, uint64_t(std::numeric_limits<pid_t>::max()), pid) || pid == 0) return bad("pid");
  r.pid = static_cast<pid_t>(pid);
  // When left out, born stays 0, which Live takes as matching whatever process runs under the pid.
  if (auto b = j.find("born"); b != j.end() && !Unsigned(*b, std::numeric_limits<uint64_t>::max(), r.born)) {
    return bad("born");
  }
  if (auto w = j.find("windows"); w != j.end()) {
    if (!w->is_array()) return bad("windows");
    for (const json& id : *w) {
      uint64_t v = 0;
      if (!Unsigned(id, std::numeric_limits<uint64_t>::max(), v) || v == 0) return bad("windows");
      r.windows.push_back(v);
    }
  }
  for (auto [key, out] : {std::pair{"visible", &r.visible}, std::pair{"focused", &r.focused}}) {
    auto f = j.find(key);
    if (f == j.end()) continue;
    if (!f->is_boolean()) return bad(key);
    *out = f->get<bool>();
  }
  return r;
}

RoleDirectory::RoleDirectory(StartTime started) : started_(std::move(started)) {}

// A record born at 5000 fails once its pid belongs to a process started at 9000. The callback runs
// with mu_ held, so a slow one delays other callers.
bool RoleDirectory::Live(const RoleRecord& r) {
  const uint64_t now = started_(r.pid);
  return now != 0 && (r.born == 0 || now == r.born);
}

Status RoleDirectory::Tell(const RoleRecord& r) {
  base::MutexLock l(mu_);
  if (!Live(r)) return Fail(Error::New("role record names a process that has ended"));
  auto it = roles_.find(r.role);
  // Start times order the processes of one role: a word of the one that
  // was replaced never brings it back.
  if (it != roles_.end() && it->second.pid != r.pid && Live(it->second) && r.born != 0 && r.born < it->second.born) {
    // With pid 150 (born 5500) recorded and running, a word from pid 100 (born 5000) ends here.
    // Once 150 has ended, the same word is accepted.
    return Fail(Error::New("role record of a replaced process"));
  }
  roles_[r.role] = r;
  return Ok();
}

void RoleDirectory::Forget(const Role& role, pid_t pid) {
  base::MutexLock l(mu_);
  // The pid must match, so a late exit notice for a replaced process leaves its successor's record
  // alone.
  if (auto it = roles_.find(role); it != roles_.end() && it->second.pid == pid) roles_.erase(it);
}

std::optional<RoleRecord> RoleDirectory::Find(const Role& role) {
  base::MutexLock l(mu_);
  auto it = roles_.find(role);
  if (it == roles_.end()) return std::nullopt;
  if (!Live(it->second)) {
    roles_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

// Goes through roles in the caller's order and returns the first match by pid or window. The lock
// is taken anew in each Find, so records may change between two roles.
std::optional<Role> RoleDirectory::Owner(const std::vector<Role>& roles, pid_t pid, uint64_t window) {
  for (const Role& role : roles) {
    auto r = Find(role);
    if (!r) continue;
    if (pid != 0 && r->pid == pid) return role;
    for (uint64_t w : r->windows) {
      if (window != 0 && w == window) return role;
    }
  }
  return std::nullopt;
}

Status TellHelper(const runtime::Context& ctx, const std::string& profile, const RoleRecord& r) {
  return Call(ctx, profile, kRoleHelper, kTellRecord, json(RecordToJson(r)));
}

}  // namespace kivo::desktopprocess
