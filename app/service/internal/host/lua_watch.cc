#include "app/service/internal/host/lua_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "app/service/internal/host/debounce.h"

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
  for (auto& [id, running] : lua_) {
    auto it = scanned.find(id);
    if (it == scanned.end()) {
      hooks_.logf(fmt::format("lua: {}: script unavailable, keeping the running one", id));
      continue;
    }
    const LuaScript& now = it->second;
    if (now.description != running.description) {
      hooks_.mark_restart("plugins.lua");
      hooks_.logf(fmt::format("lua: {}: manifest changed, restart to apply", id));
      continue;
    }
    if (now.source == running.source) continue;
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
  int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in < 0) {
    hooks_.logf("lua: not watching scripts, edits need a restart");
    return;
  }
  constexpr uint32_t kMask = IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM |
                             IN_ATTRIB | IN_DELETE_SELF;
  auto add_watches = [&] {
    (void)::inotify_add_watch(in, lua_dir_.c_str(), kMask);
    std::vector<std::string> dirs;
    {
      base::MutexLock l(plugin_mu_);
      for (const auto& [id, s] : lua_) dirs.push_back(s.dir);
    }
    for (const auto& d : dirs) (void)::inotify_add_watch(in, d.c_str(), kMask);
  };
  add_watches();
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  auto reg = ctx.OnDone([wake] {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  Debouncer rescan(clock_, kLuaDebounce, [&] {
    Rescan(ctx);
    add_watches();  // picks up directories that appeared
  });
  char buf[8192];
  while (!ctx.Done()) {
    struct pollfd fds[2] = {{in, POLLIN, 0}, {wake, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      hooks_.logf("lua: watch failed");
      break;
    }
    if (fds[1].revents) break;
    bool any = false;
    while (::read(in, buf, sizeof buf) > 0) any = true;
    if (any) rescan.Touch();
  }
  rescan.Stop();
  reg = {};
  ::close(wake);
  ::close(in);
}

}  // namespace kivo::host
