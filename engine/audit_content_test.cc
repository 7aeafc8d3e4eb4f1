/*
 * Runs a table of part lists through SummarizeContentForAudit and compares the class, size and
 * item count with hand-worked values, naming the row on a mismatch.
 */
#include "engine/audit_content.h"

#include <gtest/gtest.h>

#include <vector>

namespace kivo::engine {
namespace {

constexpr std::string_view kRef = "application/vnd.kivo.directory-reference";
constexpr std::string_view kManifest = "application/vnd.kivo.directory+json";

TEST(AuditContentTest, SummariesOfPartMixes) {
  struct Case {
    const char* name;
    std::vector<AuditPart> parts;
    std::string type;
    int64_t size, items;
  };
  // In the last row both parts class as text, because a reference of kind "representation" is not
  // a file. The fold alone would give "text", so the row shows the directory override at work;
  // with no file part, both parts count as items.
  const std::vector<Case> cases = {
      {"nothing", {}, "unknown", 0, 0},
      {"one text", {{"representation", "text/plain", 3}}, "text", 3, 1},
      {"text in two forms", {{"representation", "text/plain", 3}, {"representation", "text/html", 9}}, "text", 12, 2},
      {"an image", {{"representation", "image/png", 40}}, "image", 40, 1},
      {"text and image", {{"representation", "text/plain", 3}, {"representation", "image/png", 4}}, "mixed", 7, 2},
      {"two files", {{"file", "", 5}, {"file", "image/png", 6}}, "files", 11, 2},
      // Items count the files only, once there is one.
      {"files and text", {{"file", "", 5}, {"file", "", 6}, {"representation", "text/plain", 1}}, "mixed", 12, 2},
      {"directory reference", {{"file", kRef, 0}, {"file", "", 2}}, "directory", 2, 2},
      // A manifest counts as files for the class and makes a directory.
      {"directory manifest", {{"representation", kManifest, 7}}, "directory", 7, 1},
      {"text beside a reference", {{"representation", "text/plain", 1}, {"representation", kRef, 2}}, "directory", 3,
       2},
  };
  for (const auto& c : cases) {
    const auto s = SummarizeContentForAudit(c.parts);
    // EXPECT rather than ASSERT keeps the loop going, so one run reports every failing row.
    EXPECT_EQ(s.content_type, c.type) << c.name;
    EXPECT_EQ(s.size, c.size) << c.name;
    EXPECT_EQ(s.items, c.items) << c.name;
  }
}

}  // namespace
}  // namespace kivo::engine
