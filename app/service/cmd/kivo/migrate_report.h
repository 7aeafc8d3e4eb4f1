// What kivo migrate prints about an import: the throttled progress lines
// and the final summary of the import report, and the exit code a report
// means (0 complete or ready, 3 partial, 1 otherwise). The report itself
// comes from the upgrade component; this is its shape as kivo reads it.
//
// Thread-safety: a ProgressPrinter is called from the import's task only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace kivo::cli {

struct MigrationReport {
  std::string status;  // "ready", "complete", "partial", "failed", "cancelled"
  int64_t total = 0, imported = 0, recoverable = 0, skipped = 0, failed = 0, missing_parts = 0, verified = 0,
          verification_failed = 0, tags = 0, tag_failures = 0, unsupported_tags = 0, tag_mismatches = 0,
          tags_repaired = 0, tag_repairs_skipped = 0, colors_imported = 0, colors_preserved = 0, colors_missing = 0,
          colors_verified = 0, color_failures = 0, preferences_imported = 0, preference_failures = 0,
          shortcuts_imported = 0, shortcuts_skipped = 0;
};

// The report as one JSON object, keys in the report's own order.
std::string MigrationReportJson(const MigrationReport& r);

// `prefix` is "" or " -p NAME" for the next-step lines.
std::string MigrationSummary(const MigrationReport& r, bool dry_run, bool styled, const std::string& prefix);

int MigrationExitCode(const MigrationReport& r, bool dry_run);

class ProgressPrinter {
 public:
  ProgressPrinter(bool json, bool err_is_terminal, std::FILE* out, std::FILE* err)
      : json_(json), terminal_(err_is_terminal), out_(out), err_(err) {}
  void operator()(const std::string& stage, int64_t processed, int64_t total);
  // Ends an in-place line after the import (a line feed when one was drawn).
  void Finish();

 private:
  bool json_, terminal_;
  std::FILE* out_;
  std::FILE* err_;
  std::string last_stage_;
  bool drawn_ = false;
};

}  // namespace kivo::cli
