#include "app/service/cmd/kivo/migrate_report.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kivo::cli {
namespace {

std::string Capture(const std::function<void(std::FILE*)>& fn) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* f = open_memstream(&buf, &len);
  fn(f);
  std::fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

TEST(MigrationProgress, ThrottledToStageChangesOnesQuartersAndTheEnd) {
  std::string err = Capture([](std::FILE* f) {
    ProgressPrinter p(false, false, stdout, f);
    for (int i = 1; i <= 60; ++i) p("import", i, 60);
    p("verify", 1, 60);
    p("verify", 2, 60);
  });
  EXPECT_EQ(err, "Importing 1/60\nImporting 25/60\nImporting 50/60\nImporting 60/60\nVerifying 1/60\n");
  std::string json = Capture([](std::FILE* f) {
    ProgressPrinter p(true, false, f, stderr);
    p("verify", 1, 2);
  });
  EXPECT_EQ(json, "{\"stage\":\"verify\",\"processed\":1,\"total\":2}\n");
  std::string tty = Capture([](std::FILE* f) {
    ProgressPrinter p(false, true, stdout, f);
    p("verify", 1, 1);
    p("import", 1, 1);
    p.Finish();
  });
  EXPECT_EQ(tty, "\r\x1b[2KVerifying 1/1\n\r\x1b[2KImporting 1/1\n");
}

TEST(MigrationSummary, FormsAndExitCodes) {
  MigrationReport ready{.status = "ready", .total = 10, .recoverable = 9, .failed = 1};
  EXPECT_EQ(MigrationSummary(ready, true, false, ""),
            "✓ Dry run ready (target not modified)\n"
            "  History     total 10 · recoverable 9 · failed 1 · missing parts 0\n"
            "  Tags        0 source · repaired 0 · colors imported 0 · preserved 0 · verified 0\n"
            "  Settings    preferences imported 0 · shortcuts imported 0\n");
  EXPECT_EQ(MigrationExitCode(ready, true), 0);

  MigrationReport partial{.status = "partial", .total = 5, .imported = 4, .missing_parts = 1, .colors_missing = 2,
                          .shortcuts_skipped = 1};
  std::string s = MigrationSummary(partial, false, false, " -p work");
  EXPECT_NE(s.find("! Migration partially completed\n"), std::string::npos);
  EXPECT_NE(s.find("verified 0 · failed 0 · missing parts 1 · verification failed 0\n"), std::string::npos);
  EXPECT_NE(s.find("issues (tag_failures=0 unsupported=0 mismatches=0 repairs_skipped=0 colors_missing=2"),
            std::string::npos);
  EXPECT_NE(s.find(" · shortcuts skipped 1 · preference failures 0\n"), std::string::npos);
  EXPECT_NE(s.find("  kivo -p work migrate            Rerun"), std::string::npos);
  EXPECT_EQ(MigrationExitCode(partial, false), 3);
  EXPECT_EQ(MigrationExitCode(MigrationReport{.status = "failed"}, false), 1);
  EXPECT_EQ(MigrationReportJson(MigrationReport{.status = "complete", .total = 2}).substr(0, 41),
            "{\"status\":\"complete\",\"total\":2,\"imported\"");
}

}  // namespace
}  // namespace kivo::cli
