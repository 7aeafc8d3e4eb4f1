/*
 * Feeds in-memory file parts through a whole Enricher and checks the table annotation and search
 * text that come out. The Preview helper makes the Enricher, runs it over a Files fixture and
 * hands back the parsed payload, or a JSON null when no annotation was made. The tests build on
 * that null to tell "not a table" from a table with a field left out. The last test skips the
 * helper because it needs the returned error and the result status.
 */
#include "internal/plugins/builtinpreview/table_preview.h"

#include <gtest/gtest.h>

#include "internal/plugins/builtinpreview/builtinpreview_testutil_test.h"

namespace kivo::builtinpreview {
namespace {

// The nullptr return turns into a JSON null, so callers test is_null() before they look at a key.
// `search` is left untouched when the result has no search document.
nlohmann::json Preview(std::vector<FilePart> parts, std::string* search = nullptr) {
  auto e = Enricher::New({});
  Files f(std::move(parts));
  EXPECT_TRUE((*e)->Enrich(runtime::Context::Background(), f));
  if (f.results.size() != 1 || f.results[0].annotations.empty()) return nullptr;
  if (search && !f.results[0].search_docs.empty()) *search = f.results[0].search_docs[0].text;
  EXPECT_EQ(f.results[0].annotations[0].type, "table_preview.v1");
  return nlohmann::json::parse(f.results[0].annotations[0].payload_json);
}

TEST(TablePreview, DelimitedFiles) {
  std::string search;
  // The text file comes first and gives no table, yet it counts in file_count, hence 2. The second
  // name also checks that outer spaces are trimmed and that the extension matches in capitals.
  auto j = Preview({{"notes.txt", "text/plain", "x"}, {" people.CSV ", "text/plain", "name,email\nann,a@x\nbob,b@x\n"}},
                   &search);
  ASSERT_FALSE(j.is_null());
  EXPECT_EQ(j, nlohmann::json::parse(R"({"filename":"people.CSV","format":"CSV","delimiter":",",
      "headers":["name","email"],"rows":[["ann","a@x"],["bob","b@x"]],"total_rows":2,"total_cols":2,
      "file_count":2})"));
  EXPECT_EQ(search, "CSV csv table spreadsheet 表格 name email");

  struct Case {
    FilePart part;
    std::string key;
    // A null here means that the key must be absent from the payload, as "rows" is for a file with
    // only a header.
    nlohmann::json want;
  };
  // One character over the 64 that a cell may keep, so it comes back cut and with the ellipsis.
  const std::string long_cell(65, 'c');
  const Case cases[] = {
      {{"only.csv", "", "a,b,c,d,e,f,g,h,i\n"}, "truncated", true},
      {{"only.csv", "", "a,b\n"}, "rows", nullptr},
      {{"semi.csv", "", "\"a,b\";c;d\n1;2;3\n"}, "delimiter", ";"},
      {{"tie.csv", "", "a\tb,c\n"}, "delimiter", ","},
      {{"t.tsv", "", "a,b,c\n"}, "delimiter", "TAB"},
      {{"bom.csv", "", "\xEF\xBB\xBFname,x\n"}, "headers", {"name", "x"}},
      {{"long.csv", "", long_cell + ",x\n"}, "headers", {std::string(64, 'c') + "\u2026", "x"}},
      {{"ok.csv", "", std::string(64, 'c') + ",x\n"}, "headers", {std::string(64, 'c'), "x"}},
      {{"lenient.csv", "", "a\"b,\"c\"d\"\n1,2\n"}, "headers", {"a\"b", "c\"d"}},
      {{"wide.csv", "", "a,b\n1,2,3\n"}, "total_cols", 3},
      {{"data.bin", "text/csv", "a,b\n"}, "format", "CSV"},
  };
  for (const auto& c : cases) {
    auto got = Preview({c.part});
    ASSERT_FALSE(got.is_null()) << c.part.name;
    if (c.want.is_null()) EXPECT_FALSE(got.contains(c.key)) << got;
    else EXPECT_EQ(got[c.key], c.want) << c.part.name << ": " << got;
  }
  // Not tables: a charset parameter, a NUL byte, an empty file, no file part.
  EXPECT_TRUE(Preview({{"data.txt", "text/csv; charset=utf-8", "a,b\n"}}).is_null());
  // The explicit length 5 keeps the NUL in the string; built from the bare literal, it would end
  // before that byte.
  EXPECT_TRUE(Preview({{"nul.csv", "", std::string("a,b\n\0", 5)}}).is_null());
  EXPECT_TRUE(Preview({{"empty.csv", "", ""}}).is_null());
  EXPECT_TRUE(Preview({{"inline.csv", "", "a,b\n", false}}).is_null());
}

TEST(TablePreview, ALongFileIsEstimatedFromItsHead) {
  std::string line = std::string(99, 'x') + "\n";
  std::string body;
  while (body.size() < 1048576) body += line;
  // Cuts the body to exactly 1 MiB, far past the 64 KiB head, so the last line is only 76 bytes
  // long.
  body.resize(1048576);
  auto j = Preview({{"big.csv", "", body}});
  ASSERT_FALSE(j.is_null());
  // 1,048,576 bytes at 100 bytes a line make 10,485 whole lines; less the header, that is 10,484.
  EXPECT_EQ(j["total_rows"], 10484) << j;
  EXPECT_EQ(j["estimated_rows"], true);
  EXPECT_EQ(j["truncated"], true);
  EXPECT_EQ(j["rows"].size(), 5u);
}

TEST(TablePreview, AnOpenErrorIsTheEnrichmentsError) {
  auto e = Enricher::New({});
  Files f({{"a.csv", "", "a,b\n"}});
  // Makes opening the part fail; the error must reach the caller with its text unchanged, and no
  // result may be stored.
  f.refuse_open = true;
  auto st = (*e)->Enrich(runtime::Context::Background(), f);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "part is gone");
  EXPECT_TRUE(f.results.empty());
  Settings off;
  off.csv_preview = false;
  Files g({{"a.csv", "", "a,b\n"}});
  ASSERT_TRUE((*Enricher::New(off))->Enrich(runtime::Context::Background(), g));
  // With the preview switched off a result is still recorded, as "skipped", rather than nothing at
  // all.
  ASSERT_EQ(g.results.size(), 1u);
  EXPECT_EQ(g.results[0].status, "skipped");
}

}  // namespace
}  // namespace kivo::builtinpreview
