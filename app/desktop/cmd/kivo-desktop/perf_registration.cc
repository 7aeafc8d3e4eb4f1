/*
 * Posts the role and pid once on the caller's thread, then repeats from a background thread until
 * the returned closure stops it and posts pid 0.
 */
#include "app/desktop/cmd/kivo-desktop/perf_registration.h"

#include <unistd.h>

#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/localapi/client.h"

namespace kivo::desktop {

using namespace std::chrono_literals;
using runtime::Context;

std::function<void()> StartPerfRegistration(const Context& ctx, api::Client& client, const std::string& role) {
  const int pid = static_cast<int>(::getpid());
  auto send = [&client](const Context& c, const nlohmann::json& body) {
    // The result is dropped: a failed post is simply made good by the next round.
    auto [limited, cancel] = Context::WithTimeout(c, 500ms);
    (void)client.DoWithStatus(limited, "POST", "/v1/audit/perf/process", body.dump(), false, 204);
    cancel();
  };
  send(ctx, nlohmann::json{{"role", role}, {"pid", pid}});
  auto [task_ctx, stop] = Context::WithCancel(ctx);
  // Shared because std::function needs a copyable callable and std::thread only moves.
  auto task = std::make_shared<std::thread>([task_ctx = task_ctx, send, role, pid] {
    while (!task_ctx.WaitFor(30s)) send(task_ctx, nlohmann::json{{"role", role}, {"pid", pid}});
  });
  return [stop = stop, task, send, role, pid] {
    stop();
    // Joined before the last post, so no late repeat can register the pid again after it.
    if (task->joinable()) task->join();
    // A fresh context, as ctx may already be cancelled at shutdown.
    send(Context::Background(), nlohmann::json{{"role", role}, {"pid", 0}, {"expected_pid", pid}});
  };
}

}  // namespace kivo::desktop
