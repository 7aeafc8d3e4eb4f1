/*
 * Watch waits for file events and lets a debouncer fold a burst into one Rescan, which compares
 * the scanner's result with the scripts held in lua_ and hands new sources to the reload hook.
 * lua_ is what the engine runs, not what is on disk, so an entry changes only after its reload
 * succeeded. Rescan calls its hooks with the plug-in lock held.
 */
#include "app/service/internal/host/lua_watch.h"

#include <sys/inotify.h>

#include <vector>

#include <fmt/format.h>

#include "internal/fsutil/dir_events.h"
#include "internal/runtime/debounce.h"

namespace kivo::host {

LuaWatch::LuaWatch(std::string lua_dir, std::map<std::string, LuaScript> running, base::Mutex& plugin_mu,
                   LuaWatchHooks hooks, runtime::Clock& clock)
    : lua_dir_(std::move(lua_dir)), plugin_mu_(plugin_mu), hooks_(std::move(hooks)), clock_(clock) {
  base::MutexLock l(plugin_mu_);
  lua_ = std::move(running);
}

std::map<std::string, LuaScript> LuaWatch::Running() {
  base::MutexLock l(plugin_mu_);
  return lua_;
}

void LuaWatch::Rescan(const runtime::Context& ctx) {
  base::MutexLock l(plugin_mu_);
  auto scanned = hooks_.scanner->Scan(lua_dir_);
  // Only plug-ins already running are compared; a new one on disk is ignored.
  for (auto& [id, running] : lua_) {
    auto it = scanned.find(id);
    if (it == scanned.end()) {
      hooks_.logf(fmt::format("lua: {}: script unavailable, keeping the running one", id));
      continue;
    }
    const LuaScript& now = it->second;
    // Tested before the source, so when both changed nothing is reloaded. The entry stays as it
    // was, and later rescans mark the restart again while the difference lasts.
    if (now.description != running.description) {
      hooks_.mark_restart("plugins.lua");
      hooks_.logf(fmt::format("lua: {}: manifest changed, restart to apply", id));
      continue;
    }
    if (now.source == running.source) continue;
    // After a failure the stored source still differs from the disk, so the next rescan tries
    // again.
    if (auto st = hooks_.reload(ctx, id, now.source); !st) {
      const Error* coded = st.error().FindCoded();
      hooks_.logf(fmt::format("lua: {}: reload failed ({}), keeping the running one", id,
                              coded ? coded->code() : "error"));
      continue;
    }
    running = now;
    running.id = id;
    if (hooks_.reloaded) hooks_.reloaded(running);
    hooks_.logf(fmt::format("lua: {}: reloaded", id));
  }
}

void LuaWatch::Watch(const runtime::Context& ctx) {
  auto events = fsutil::DirEvents::Open();
  if (!events) {
    hooks_.logf("lua: not watching scripts, edits need a restart");
    return;
  }
  fsutil::DirEvents& in = **events;
  constexpr uint32_t kMask = IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM |
                             IN_ATTRIB | IN_DELETE_SELF;
  auto add_watches = [&] {
    (void)in.Add(lua_dir_, kMask);
    // Directories are copied out so the lock is not held while watches are added.
    std::vector<std::string> dirs;
    {
      base::MutexLock l(plugin_mu_);
      for (const auto& [id, s] : lua_) dirs.push_back(s.dir);
    }
    for (const auto& d : dirs) (void)in.Add(d, kMask);
  };
  add_watches();
  // A save between the scripts' load and the watches' start left no event
  // to see: compare what runs with the disk once the watches are in place.
  Rescan(ctx);
  // Ending the context wakes the blocked Wait, which then returns kWoken and ends the loop.
  auto reg = ctx.OnDone([&in] { in.Wake(); });
  runtime::Debouncer rescan(clock_, kLuaDebounce, [&] {
    Rescan(ctx);
    add_watches();  // picks up directories that appeared
  });
  while (!ctx.Done()) {
    // Every event of the watched directories counts, whatever its name.
    auto got = in.Wait("");
    if (got == fsutil::DirEvents::Got::kFailed) {
      hooks_.logf("lua: watch failed");
      break;
    }
    if (got == fsutil::DirEvents::Got::kWoken) break;
    if (got == fsutil::DirEvents::Got::kMatch) rescan.Touch();
  }
  rescan.Stop();
  reg = {};
}

}  // namespace kivo::host
