// The helper's directory of the running roles: each role tells the helper
// its record (pid, process start time, window ids, whether a window of it
// shows or has the focus) when it starts and whenever that changes, so
// "is this window one of ours?" and "is the panel visible?" are answered
// from the helper's memory instead of by asking each role on its socket.
//
// A record names one process: `born` (the process's start time in clock
// ticks since boot) tells a reused pid apart. A role whose process has
// ended is forgotten: the helper forgets a role it saw exit, and every
// lookup first checks, through the `started` seam, that the recorded
// process still runs with the recorded start time. A newer process of a
// role replaces the older one's record; a late word of a process that was
// replaced is dropped.
//
// What the directory does not know (a role that started before the helper
// did, or whose word did not arrive) is unknown, not absent: callers then
// ask the role itself, as they would without a directory.
//
// Thread-safety: every method may be called from any thread at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/desktop/internal/desktopprocess/wire.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/runtime/context.h"

namespace kivo::desktopprocess {

// The command a role tells its record with; the payload is RecordToJson.
inline constexpr const char* kTellRecord = "role-record";

struct RoleRecord {
  Role role;
  pid_t pid = 0;
  uint64_t born = 0;              // the process's start time; 0 when unknown
  std::vector<uint64_t> windows;  // X window ids of its windows; none on Wayland
  bool visible = false;           // a window of it shows
  bool focused = false;           // a window of it has the keyboard focus
  bool operator==(const RoleRecord&) const = default;
};

nlohmann::ordered_json RecordToJson(const RoleRecord& r);
// Strict: a valid role, a positive pid, integers in range, booleans.
Result<RoleRecord> RecordFromJson(const nlohmann::json& j);

class RoleDirectory {
 public:
  // The start time of the process `pid`, 0 when it runs no more.
  using StartTime = std::function<uint64_t(pid_t pid)>;
  explicit RoleDirectory(StartTime started);
  RoleDirectory(const RoleDirectory&) = delete;
  RoleDirectory& operator=(const RoleDirectory&) = delete;

  // Registers or updates the record of `r.role`. Refused when the process
  // it names no longer runs, or is older than the one recorded.
  Status Tell(const RoleRecord& r);
  // The role's process `pid` has ended.
  void Forget(const Role& role, pid_t pid);

  // The record of a role whose process still runs.
  std::optional<RoleRecord> Find(const Role& role);
  // The role among `roles` whose running process is `pid` or owns the X
  // window `window` (0 names none).
  std::optional<Role> Owner(const std::vector<Role>& roles, pid_t pid, uint64_t window);

 private:
  // Whether `r`'s process still runs; a record that fails is dropped.
  bool Live(const RoleRecord& r) REQUIRES(mu_);

  const StartTime started_;
  base::Mutex mu_;
  std::map<Role, RoleRecord> roles_ GUARDED_BY(mu_);
};

// Tells the helper of `profile` this process's record; bounded by `ctx`.
Status TellHelper(const runtime::Context& ctx, const std::string& profile, const RoleRecord& r);

}  // namespace kivo::desktopprocess
