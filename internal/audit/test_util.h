// Helpers shared by the audit package's tests (header only, test use only).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "internal/audit/write_op.h"

namespace kivo::audit::testing {

// A fresh directory removed with everything in it when the object ends.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kivo-audit-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and path_ is
    // copied only afterwards.
    char* p = ::mkdtemp(tmpl.data());
    EXPECT_NE(p, nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload reports a failed removal through ec, which is ignored, so cleanup
    // does not throw a filesystem error out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Only joins the strings; nothing is created on disk.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Created and updated times both start at `created`. A test that needs them to differ changes the
// returned op before applying it.
inline writeOp TraceOp(int64_t gen, const std::string& id, int64_t created,
                       const std::string& history = "") {
  writeOp op;
  op.kind = opKind::kUpsertTrace;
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

// The defaults describe a successful commit step with an empty attempt id; pass `attempt` to name
// the attempt it belongs to.
inline writeOp StepOp(int64_t gen, const std::string& ref, int64_t at,
                      const std::string& type = "commit.stored", const std::string& status = "ok",
                      const std::string& stage = "commit", const std::string& attempt = "") {
  writeOp op;
  op.kind = opKind::kAppendStep;
  op.generation = gen;
  op.step.TraceID = ref;
  op.step.Step.Stage = stage;
  op.step.Step.Type = type;
  op.step.Step.Status = status;
  op.step.Step.AtMs = at;
  op.step.Step.AttemptID = attempt;
  return op;
}

// In flight by default, the state that opening a store repairs, so pass false for an attempt that
// should count as finished.
inline writeOp AttemptOp(int64_t gen, const std::string& ref, const std::string& attempt,
                         int64_t started, bool in_flight = true,
                         const std::string& disposition = "queued") {
  writeOp op;
  op.kind = opKind::kUpsertAttempt;
  op.generation = gen;
  op.attempt.TraceID = ref;
  op.attempt.Attempt.AttemptID = attempt;
  op.attempt.Attempt.Trigger = "auto";
  op.attempt.Attempt.Disposition = disposition;
  op.attempt.Attempt.StartedMs = started;
  op.attempt.Attempt.InFlight = in_flight;
  return op;
}

// To place a target under an attempt built by AttemptOp, pass the same `ref` and `attempt` strings
// to both. `at` fills only the update time.
inline writeOp TargetOp(int64_t gen, const std::string& ref, const std::string& attempt,
                        const std::string& target, int64_t at, const std::string& status = "queued") {
  writeOp op;
  op.kind = opKind::kUpsertTarget;
  op.generation = gen;
  op.target.TraceID = ref;
  op.target.AttemptID = attempt;
  op.target.Target.TargetID = target;
  op.target.Target.TargetKind = "device";
  op.target.Target.BackendID = "peer";
  op.target.Target.Status = status;
  op.target.Target.UpdatedMs = at;
  return op;
}

}  // namespace kivo::audit::testing
