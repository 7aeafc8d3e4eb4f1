#include "app/service/cmd/kivo/migrate_report.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/service/cmd/kivo/json_out.h"
#include "app/service/cmd/kivo/terminal.h"

namespace kivo::cli {

std::string MigrationReportJson(const MigrationReport& r) {
  std::string out = "{\"status\":" + EncodeJson(Json(r.status));
  auto add = [&](const char* k, int64_t v) { out += fmt::format(",\"{}\":{}", k, v); };
  add("total", r.total);
  add("imported", r.imported);
  add("recoverable", r.recoverable);
  add("skipped", r.skipped);
  add("failed", r.failed);
  add("missing_parts", r.missing_parts);
  add("verified", r.verified);
  add("verification_failed", r.verification_failed);
  add("tags", r.tags);
  add("tag_failures", r.tag_failures);
  add("unsupported_tags", r.unsupported_tags);
  add("tag_mismatches", r.tag_mismatches);
  add("tags_repaired", r.tags_repaired);
  add("tag_repairs_skipped", r.tag_repairs_skipped);
  add("colors_imported", r.colors_imported);
  add("colors_preserved", r.colors_preserved);
  add("colors_missing", r.colors_missing);
  add("colors_verified", r.colors_verified);
  add("color_failures", r.color_failures);
  add("preferences_imported", r.preferences_imported);
  add("preference_failures", r.preference_failures);
  add("shortcuts_imported", r.shortcuts_imported);
  add("shortcuts_skipped", r.shortcuts_skipped);
  return out + "}";
}

std::string MigrationSummary(const MigrationReport& r, bool dry_run, bool styled, const std::string& p) {
  std::string out;
  if (r.status == "ready") {
    out = fmt::format("{} Dry run ready (target not modified)\n", Styled(Style::kSuccess, "✓", styled));
  } else if (r.status == "complete") {
    out = fmt::format("{} Migration complete\n", Styled(Style::kSuccess, "✓", styled));
  } else if (r.status == "partial") {
    out = fmt::format("{} Migration partially completed\n", Styled(Style::kAccent, "!", styled));
  } else {
    out = fmt::format("{} Migration {}\n", Styled(Style::kError, "✗", styled), r.status);
  }
  if (dry_run) {
    out += fmt::format("  History     total {} · recoverable {} · failed {} · missing parts {}\n", r.total,
                       r.recoverable, r.failed, r.missing_parts);
  } else {
    out += fmt::format("  History     total {} · imported {} · skipped {} · verified {}", r.total, r.imported,
                       r.skipped, r.verified);
    if (r.failed > 0 || r.missing_parts > 0 || r.verification_failed > 0) {
      out += fmt::format(" · failed {} · missing parts {} · verification failed {}", r.failed, r.missing_parts,
                         r.verification_failed);
    }
    out += "\n";
  }
  out += fmt::format("  Tags        {} source · repaired {} · colors imported {} · preserved {} · verified {}", r.tags,
                     r.tags_repaired, r.colors_imported, r.colors_preserved, r.colors_verified);
  if (r.tag_failures > 0 || r.unsupported_tags > 0 || r.tag_mismatches > 0 || r.tag_repairs_skipped > 0 ||
      r.colors_missing > 0 || r.color_failures > 0) {
    out += fmt::format(
        " · issues (tag_failures={} unsupported={} mismatches={} repairs_skipped={} colors_missing={} "
        "color_failures={})",
        r.tag_failures, r.unsupported_tags, r.tag_mismatches, r.tag_repairs_skipped, r.colors_missing,
        r.color_failures);
  }
  out += "\n";
  out += fmt::format("  Settings    preferences imported {} · shortcuts imported {}", r.preferences_imported,
                     r.shortcuts_imported);
  if (r.preference_failures > 0 || r.shortcuts_skipped > 0) {
    out += fmt::format(" · shortcuts skipped {} · preference failures {}", r.shortcuts_skipped, r.preference_failures);
  }
  out += "\n";
  if (r.status == "partial") {
    out += fmt::format("\nNext steps:\n  kivo{} migrate            Rerun to resume or repair remaining items\n"
                       "  kivo{} init --fresh --discard-pending   Abandon incomplete import and start fresh\n",
                       p, p);
  } else if (r.status == "complete") {
    out += fmt::format("\nNext steps:\n  kivo{} daemon start       Keep syncing in the background\n"
                       "  kivo{} history list       Browse imported clipboard history\n",
                       p, p);
  }
  return out;
}

int MigrationExitCode(const MigrationReport& r, bool dry_run) {
  if (r.status == "partial") return 3;
  if (dry_run) return r.status == "ready" || r.status == "complete" ? 0 : 1;
  return r.status == "complete" ? 0 : 1;
}

void ProgressPrinter::operator()(const std::string& stage, int64_t processed, int64_t total) {
  bool show = stage != last_stage_ || processed == 1 || processed % 25 == 0 || processed == total;
  if (!show) return;
  if (json_) {
    Write(out_, fmt::format("{{\"stage\":{},\"processed\":{},\"total\":{}}}\n", EncodeJson(Json(stage)), processed,
                            total));
  } else {
    const char* verb = stage == "verify" ? "Verifying" : "Importing";
    if (terminal_) {
      if (!last_stage_.empty() && last_stage_ != stage) Write(err_, "\n");
      Write(err_, fmt::format("\r\x1b[2K{} {}/{}", verb, processed, total));
      drawn_ = true;
    } else {
      Write(err_, fmt::format("{} {}/{}\n", verb, processed, total));
    }
  }
  last_stage_ = stage;
}

void ProgressPrinter::Finish() {
  if (drawn_) Write(err_, "\n");
  drawn_ = false;
}

}  // namespace kivo::cli
