// Helpers shared by the audit package's tests (header only, test use only).
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/audit/unwritten.h"
#include "internal/audit/write_op.h"

namespace kivo::audit::testing {

// Runs `round` in a child process and kills it with SIGKILL once `round`
// has called the readiness function it is given. The child is this test
// binary again, running only the current test (a plain fork would not
// start threads under every sanitizer): in it, KillMidRound calls `round`
// with the parent's `dir` and then waits to be killed, never returning.
// For tests of what a crash leaves behind.
inline void KillMidRound(const std::string& dir,
                         const std::function<void(const std::string& dir, const std::function<void()>& ready)>& round) {
  static constexpr char kDirVar[] = "KIVO_KILL_ROUND_DIR=";
  static constexpr char kFdVar[] = "KIVO_KILL_ROUND_FD=";
  if (const char* d = std::getenv("KIVO_KILL_ROUND_DIR")) {
    const int fd = std::atoi(std::getenv("KIVO_KILL_ROUND_FD"));
    round(d, [fd] { (void)!::write(fd, "x", 1); });
    for (;;) ::pause();
  }
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(kDirVar + dir);
  env.push_back(kFdVar + std::to_string(pipe_fds[1]));
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char self[] = "/proc/self/exe";
  std::string filter_arg = filter;
  char* argv[] = {self, filter_arg.data(), nullptr};
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    ::execve(self, argv, envp.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  char c;
  const ssize_t got = ::read(pipe_fds[0], &c, 1);
  ::close(pipe_fds[0]);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(got, 1) << "the child ended before its round was ready";
  ASSERT_TRUE(WIFSIGNALED(status));
}

// The recorder's count of unwritten records in `dir` as the page cache
// holds it now: what a disk holds if nothing later reached it.
inline std::string UnwrittenImage(const std::string& dir) {
  std::ifstream in(dir + "/" + kUnwrittenFileName, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Puts `image` in place of that file as the machine, restarted after losing
// power, finds it on its disk: the boot named in it is another one. The
// file is replaced, not rewritten, so a run still mapping the old one
// cannot touch it.
inline void PlaceUnwrittenFromAnotherBoot(const std::string& dir, std::string image) {
  const std::string boot = UnwrittenCount::KernelBootID();
  if (const size_t at = boot.empty() ? std::string::npos : image.find(boot); at != std::string::npos) {
    image.replace(at, boot.size(), std::string(boot.size(), 'f'));
  }
  const std::string path = dir + "/" + kUnwrittenFileName;
  {
    std::ofstream out(path + ".next", std::ios::binary | std::ios::trunc);
    out.write(image.data(), static_cast<std::streamsize>(image.size()));
    ASSERT_TRUE(out.good());
  }
  std::filesystem::rename(path + ".next", path);
}

// The write-ahead logs ("*-wal") in an audit directory and its segment
// directory.
inline std::vector<std::string> WriteAheadLogs(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& d : {dir, dir + "/audit-segments"}) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(d, ec)) {
      const std::string name = e.path().filename().string();
      if (name.size() > 4 && name.ends_with("-wal")) out.push_back(e.path().string());
    }
  }
  return out;
}

// Waits until none of `paths` exists, woken by the directory's deletion
// events rather than by polling; false when `timeout` passes first.
inline bool WaitUntilRemoved(const std::vector<std::string>& paths,
                             std::chrono::milliseconds timeout) {
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return false;
  for (const auto& p : paths) {
    const std::string parent = std::filesystem::path(p).parent_path().string();
    (void)::inotify_add_watch(fd, parent.c_str(), IN_DELETE | IN_MOVED_FROM);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool gone = false;
  for (;;) {
    // Checked after the watches exist, so no removal goes unseen.
    gone = std::none_of(paths.begin(), paths.end(),
                        [](const std::string& p) { return std::filesystem::exists(p); });
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (gone || left.count() <= 0) break;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count()) + 1) > 0) {
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    }
  }
  ::close(fd);
  return gone;
}

inline WriteOp TraceOp(int64_t gen, const std::string& id, int64_t created,
                       const std::string& history = "") {
  WriteOp op;
  op.kind = OpKind::kUpsertTrace;
  op.generation = gen;
  op.trace.TraceID = id;
  op.trace.Kind = "copy";
  op.trace.Origin = "local_system";
  op.trace.Impact = "local_only";
  op.trace.HistoryID = history;
  op.trace.CreatedMs = created;
  op.trace.UpdatedMs = created;
  return op;
}

inline WriteOp StepOp(int64_t gen, const std::string& ref, int64_t at,
                      const std::string& type = "commit.stored", const std::string& status = "ok",
                      const std::string& stage = "commit", const std::string& attempt = "") {
  WriteOp op;
  op.kind = OpKind::kAppendStep;
  op.generation = gen;
  op.step.trace_ref = ref;
  op.step.record.Stage = stage;
  op.step.record.Type = type;
  op.step.record.Status = status;
  op.step.record.AtMs = at;
  op.step.record.AttemptID = attempt;
  return op;
}

inline WriteOp AttemptOp(int64_t gen, const std::string& ref, const std::string& attempt,
                         int64_t started, bool in_flight = true,
                         const std::string& disposition = "queued") {
  WriteOp op;
  op.kind = OpKind::kUpsertAttempt;
  op.generation = gen;
  op.attempt.trace_ref = ref;
  op.attempt.record.AttemptID = attempt;
  op.attempt.record.Trigger = "auto";
  op.attempt.record.Disposition = disposition;
  op.attempt.record.StartedMs = started;
  op.attempt.record.InFlight = in_flight;
  return op;
}

inline WriteOp TargetOp(int64_t gen, const std::string& ref, const std::string& attempt,
                        const std::string& target, int64_t at, const std::string& status = "queued") {
  WriteOp op;
  op.kind = OpKind::kUpsertTarget;
  op.generation = gen;
  op.target.trace_ref = ref;
  op.target.attempt_id = attempt;
  op.target.record.TargetID = target;
  op.target.record.TargetKind = "device";
  op.target.record.BackendID = "peer";
  op.target.record.Status = status;
  op.target.record.UpdatedMs = at;
  return op;
}

}  // namespace kivo::audit::testing
