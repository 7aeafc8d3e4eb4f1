/*
 * Builds small workbooks in memory and mostly runs them through the whole enricher, so the choice
 * of the part, the archive, the XML passes and the JSON form are checked together. The fixtures
 * are shared; Preview hands back the parsed table annotation, or null when there is none. Two
 * helper functions are also called directly.
 */
#include "internal/plugins/builtinpreview/spreadsheet_preview.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "internal/plugins/builtinpreview/builtinpreview_testutil_test.h"

namespace kivo::builtinpreview {
namespace {

// The blank second name must be skipped, and the prefixed sheet element must count by its local
// name, which leaves "Sales" and "Notes".
const char kWorkbook[] =
    R"(<?xml version="1.0"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)"
    R"(<sheet name=" Sales " sheetId="1" r:id="rId7"/><sheet name="" sheetId="2" r:id="rId8"/>)"
    R"(<x:sheet xmlns:x="urn:x" name="Notes" sheetId="3" r:id="rId9"/></sheets></workbook>)";
// The first sheet's relationship is listed second.
const char kRels[] =
    R"(<Relationships><Relationship Id="rId9" Target="worksheets/sheet3.xml"/>)"
    R"(<Relationship Id=" rId7 " Target="/xl/worksheets/data.xml"/></Relationships>)";
// The second string is split into two runs and must come out as "email". The third has a phonetic
// run whose text is joined to the main one.
const char kShared[] = R"(<sst><si><t>name</t></si><si><r><t>e</t></r><r><t>mail</t></r></si>)"
                       R"(<si><t>ann</t><rPh><t>アン</t></rPh></si></sst>)";

std::string Sheet(const std::string& rows) { return "<worksheet><sheetData>" + rows + "</sheetData></worksheet>"; }

// The media type is left empty, so the file name alone decides whether the part is taken for a
// workbook. A null result covers both no result at all and a result without a table annotation.
nlohmann::json Preview(const std::vector<ZipEntry>& entries, std::string* search = nullptr,
                       std::string name = "book.xlsx") {
  auto e = Enricher::New({});
  Files f({{name, "", Zip(entries)}});
  EXPECT_TRUE((*e)->Enrich(runtime::Context::Background(), f));
  if (f.results.size() != 1) return nullptr;
  for (const auto& d : f.results[0].search_docs)
    if (search && d.kind == "table_meta") *search = d.text;
  for (const auto& a : f.results[0].annotations)
    if (a.type == "table_preview.v1") return nlohmann::json::parse(a.payload_json);
  return nullptr;
}

TEST(SpreadsheetPreview, FirstSheetThroughItsRelationship) {
  // The first row skips column B, which must show as an empty header. The second has no
  // references, so its cells take columns 0 to 2 in order. In the third, the formula text must not
  // appear, and "far" stands in the tenth column.
  const std::string data = Sheet(
      R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="C1" t="s"><v>1</v></c></row>)"
      R"(<row r="2"><c t="s"><v>2</v></c><c t="b"><v>1</v></c><c t="inlineStr"><is><t> x </t></is></c></row>)"
      R"(<row r="3"><c r="B3"><f>SUM(1)</f><v>42</v></c><c r="J3"><v>far</v></c></row>)");
  std::string search;
  auto j = Preview({{"xl/workbook.xml", 0, 0100644, kWorkbook},
                    {"xl/_rels/workbook.xml.rels", 0, 0100644, kRels},
                    {"xl/sharedStrings.xml", 0, 0100644, kShared},
                    {"xl/worksheets/sheet1.xml", 0, 0100644, Sheet(R"(<row><c><v>wrong sheet</v></c></row>)")},
                    {"xl/worksheets/data.xml", 0, 0100644, data}},
                   &search);
  // J3 raises total_cols to 10, while each row is cut to eight cells. That alone sets truncated:
  // there are just three rows, so estimated_rows is absent. The sheet comes from data.xml, the
  // target of rId7, although sheet1.xml exists too.
  EXPECT_EQ(j, nlohmann::json::parse(R"({"filename":"book.xlsx","format":"XLSX","sheets":["Sales","Notes"],
      "active_sheet":"Sales","headers":["name","","email","","","","",""],
      "rows":[["annアン","TRUE","x","","","","",""],["","42","","","","","",""]],
      "total_rows":2,"total_cols":10,"truncated":true,"file_count":1})"));
  // Empty headers add nothing to the search text.
  EXPECT_EQ(search, "XLSX xlsx table spreadsheet 表格 Sales Notes name email");
}

TEST(SpreadsheetPreview, SheetChoiceRowsAndSharedStrings) {
  // Rows hold one cell each, without references: "r0", "r1" and so on.
  auto rows = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "<row><c><v>r" + std::to_string(i) + "</v></c></row>";
    return out;
  };
  struct Case {
    std::string what;
    std::vector<ZipEntry> entries;
    nlohmann::json want;  // the members checked; null means no preview
  };
  // Six and seven rows lie on both sides of the row limit. In the damaged case the cut at 60
  // characters falls after 22 characters of opening tags, 27 of the first row and the 11 of
  // "<row><c><v>". The second row is never closed, so just "r0" remains, as the header.
  const Case cases[] = {
      {"sheet1 without relationships",
       {{"xl/worksheets/sheet2.xml", 0, 0100644, Sheet(rows(1))},
        {"xl/worksheets/sheet1.xml", 0, 0100644, Sheet("<row><c><v>one</v></c></row>")}},
       {{"headers", {"one"}}, {"format", "XLSX"}}},
      {"smallest sheet name", {{"xl/worksheets/sheet2.xml", 0, 0100644, Sheet("<row><c><v>two</v></c></row>")},
                               {"xl/worksheets/sheet10.xml", 0, 0100644, Sheet("<row><c><v>ten</v></c></row>")}},
       {{"headers", {"ten"}}}},
      {"six rows", {{"xl/worksheets/sheet1.xml", 0, 0100644, Sheet(rows(6))}},
       {{"total_rows", 5}, {"estimated_rows", nullptr}, {"truncated", nullptr}}},
      {"seven rows", {{"xl/worksheets/sheet1.xml", 0, 0100644, Sheet(rows(7))}},
       {{"total_rows", 5}, {"estimated_rows", true}, {"truncated", true}}},
      {"shared strings missing",
       {{"xl/workbook.xml", 0, 0100644, kWorkbook},
        {"xl/worksheets/sheet1.xml", 0, 0100644, Sheet(R"(<row><c t="s"><v>0</v></c></row>)")}},
       {{"sheets", {"Sales", "Notes"}}, {"truncated", true}, {"headers", nullptr}, {"total_cols", nullptr}}},
      {"shared strings missing, no sheet names",
       {{"xl/worksheets/sheet1.xml", 0, 0100644, Sheet(R"(<row><c t="s"><v>0</v></c></row>)")}},
       nullptr},
      {"names only", {{"xl/workbook.xml", 0, 0100644, kWorkbook}}, {{"sheets", {"Sales", "Notes"}}, {"rows", nullptr}}},
      {"neither names nor sheet", {{"docProps/app.xml", 0, 0100644, "<x/>"}}, nullptr},
      {"damaged sheet keeps what was read",
       {{"xl/worksheets/sheet1.xml", 0, 0100644, Sheet(rows(2)).substr(0, 60) + "<<<"}},
       {{"headers", {"r0"}}, {"rows", nullptr}}},
  };
  for (const auto& c : cases) {
    auto got = Preview(c.entries);
    if (c.want.is_null()) {
      EXPECT_TRUE(got.is_null()) << c.what << ": " << got;
      continue;
    }
    ASSERT_FALSE(got.is_null()) << c.what;
    for (const auto& [k, v] : c.want.items()) {
      // A null member must be absent rather than null or 0, because the JSON form leaves out
      // empty, zero and false members.
      if (v.is_null()) EXPECT_FALSE(got.contains(k)) << c.what << ": " << got;
      else EXPECT_EQ(got[k], v) << c.what << ": " << got;
    }
  }
  // Not a workbook by name, or too large, or not a ZIP.
  EXPECT_TRUE(Preview({{"xl/worksheets/sheet1.xml", 0, 0100644, Sheet(rows(1))}}, nullptr, "book.zip").is_null());
  // The right name is not enough: without entries there is neither a sheet name nor a sheet to
  // show.
  EXPECT_TRUE(Preview({}, nullptr, "empty.xlsx").is_null());
  // The media type matches in spite of its case and makes up for the name "x".
  EXPECT_TRUE(IsXLSXPart({"Application/VND.openxmlformats-officedocument.spreadsheetml.sheet", true, "x", 1}));
  EXPECT_EQ(ParseXLSXColIndex("A1"), 0);
  // Lower case counts like upper case: 1 * 26 + 1 - 1 = 26.
  EXPECT_EQ(ParseXLSXColIndex("aa10"), 26);
  EXPECT_EQ(ParseXLSXColIndex("12"), -1);
}

// Entities are never expanded and nothing a document names outside the
// workbook is read: a sheet with a document type declaration is not read
// at all, whether its entities are internal or name a file.
TEST(SpreadsheetPreview, DocumentTypesAreRefused) {
  // The file really exists, so an expanded external entity would put its content into the preview
  // and fail the test.
  const std::string secret = ::testing::TempDir() + "/kivo-xlsx-secret.txt";
  {
    std::ofstream(secret) << "SECRET-CONTENT";
  }
  // The second cell is plain text. Its absence shows that the whole sheet is given up, not just
  // the cell with the entity.
  const std::string internal = R"(<?xml version="1.0"?><!DOCTYPE w [<!ENTITY e "EXPANDED">]>)" +
                               Sheet(R"(<row><c t="str"><v>&e;</v></c><c><v>plain</v></c></row>)");
  const std::string external = R"(<?xml version="1.0"?><!DOCTYPE w [<!ENTITY e SYSTEM "file://)" + secret +
                               R"(">]>)" + Sheet(R"(<row><c t="str"><v>&e;</v></c><c><v>plain</v></c></row>)");
  for (const auto& doc : {internal, external}) {
    auto j = Preview({{"xl/worksheets/sheet1.xml", 0, 0100644, doc}});
    // A preview still appears, because the sheet entry exists; it simply has no headers or rows.
    ASSERT_FALSE(j.is_null());
    EXPECT_FALSE(j.contains("headers")) << j;
    EXPECT_EQ(j.dump().find("EXPANDED"), std::string::npos);
    EXPECT_EQ(j.dump().find("SECRET"), std::string::npos);
  }
  // The shared strings are refused the same way.
  const std::string shared = R"(<!DOCTYPE s [<!ENTITY e "EXPANDED">]><sst><si><t>&e;</t></si></sst>)";
  // Here the sheet itself is read and its cell kept, but the pass over the strings ends at the
  // declaration. Index 0 stays unresolved, which gives one empty header.
  auto j = Preview({{"xl/sharedStrings.xml", 0, 0100644, shared},
                    {"xl/worksheets/sheet1.xml", 0, 0100644, Sheet(R"(<row><c t="s"><v>0</v></c></row>)")}});
  ASSERT_FALSE(j.is_null());
  EXPECT_EQ(j["headers"], nlohmann::json::array({""})) << j;
  std::remove(secret.c_str());
}

// Both providers produce the same annotation type. The CSV one must win even though the workbook
// is the first part, while the search documents of both are kept, the workbook's second.
TEST(SpreadsheetPreview, BesideACsvTheCsvAnnotationIsKept) {
  auto e = Enricher::New({});
  Files f({{"b.xlsx", "", Zip({{"xl/worksheets/sheet1.xml", 0, 0100644, Sheet("<row><c><v>x</v></c></row>")}})},
           {"a.csv", "", "h\n1\n"}});
  ASSERT_TRUE((*e)->Enrich(runtime::Context::Background(), f));
  ASSERT_EQ(f.results.size(), 1u);
  ASSERT_EQ(f.results[0].annotations.size(), 1u);
  EXPECT_NE(f.results[0].annotations[0].payload_json.find("\"CSV\""), std::string::npos);
  ASSERT_EQ(f.results[0].search_docs.size(), 2u);
  EXPECT_TRUE(f.results[0].search_docs[1].text.starts_with("XLSX"));
}

}  // namespace
}  // namespace kivo::builtinpreview
