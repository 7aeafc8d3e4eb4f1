/*
 * Turns the first .xlsx file of an item into a small table preview. The provider picks the part
 * and opens its archive, then InspectXLSX indexes the entries, reads the sheet names, finds the
 * first named sheet through its relationship and parses the head of that sheet. Cells that refer
 * to shared strings carry just an index at first; the texts are looked up in a second pass, once
 * the kept rows are known. The XML passes run through XmlScan, whose callbacks fill local state
 * and stop the parser as soon as enough is known. Damaged XML is not reported: what was collected
 * before the damage is used.
 */
#include "internal/plugins/builtinpreview/spreadsheet_preview.h"

#include <expat.h>

#include <functional>
#include <map>
#include <set>

#include "internal/textutil/number.h"
#include "internal/textutil/utf8.h"

namespace kivo::builtinpreview {
namespace {

constexpr int64_t kLargestWorkbook = 32 << 20;
constexpr size_t kZipInMemory = 16 << 20;
constexpr uint64_t kWorkbookXml = 256 << 10;
constexpr uint64_t kSheetXml = 2 << 20;
constexpr size_t kSheetNames = 12;
// One header row and five data rows.
constexpr size_t kSheetRows = 6;
constexpr int64_t kMaxCols = 8;

// The parser is created without namespace processing, so prefixes arrive as part of the name:
// "x:sheet" gives "sheet" and "r:id" gives "id".
std::string_view Local(const XML_Char* name) {
  std::string_view n(name);
  const size_t colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// One pass of an XML token stream over a document held in memory. Any
// document type declaration ends the pass as a tokenizer error: workbooks
// need none, and refusing them keeps entity expansion (and anything an
// entity could name outside the file) out of reach.
class XmlScan {
 public:
  using Attrs = const XML_Char**;
  // Set the callbacks before Run; an empty one is skipped. An object serves one pass, since
  // stopped_ is never reset.
  std::function<void(std::string_view, Attrs)> on_start;
  std::function<void(std::string_view)> on_end;
  std::function<void(std::string_view)> on_text;

  // Feeds the whole document in one call. The parse result is ignored because a deliberate stop
  // and damaged input both end the pass with an error, and callers keep what their callbacks
  // gathered. The callers here pass at most 2 MiB, so the size fits the int that Expat takes.
  void Run(std::string_view doc) {
    XML_Parser p = XML_ParserCreate(nullptr);
    if (p == nullptr) return;
    parser_ = p;
    XML_SetUserData(p, this);
    XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetStartDoctypeDeclHandler(p, [](void* u, const XML_Char*, const XML_Char*, const XML_Char*, int) {
      static_cast<XmlScan*>(u)->Stop();
    });
    XML_SetEntityDeclHandler(p, [](void* u, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                   const XML_Char*, const XML_Char*, const XML_Char*) {
      static_cast<XmlScan*>(u)->Stop();
    });
    XML_SetElementHandler(
        p,
        [](void* u, const XML_Char* name, const XML_Char** attrs) {
          // Expat may still deliver an event after XML_StopParser, such as the end of an empty
          // element stopped at its start. The stopped_ test keeps it from the callbacks.
          auto* s = static_cast<XmlScan*>(u);
          if (!s->stopped_ && s->on_start) s->on_start(Local(name), attrs);
        },
        [](void* u, const XML_Char* name) {
          auto* s = static_cast<XmlScan*>(u);
          if (!s->stopped_ && s->on_end) s->on_end(Local(name));
        });
    // Expat may deliver one text in several pieces, so receivers have to append rather than
    // assign.
    XML_SetCharacterDataHandler(p, [](void* u, const XML_Char* text, int len) {
      auto* s = static_cast<XmlScan*>(u);
      if (!s->stopped_ && s->on_text) s->on_text(std::string_view(text, static_cast<size_t>(len)));
    });
    (void)XML_Parse(p, doc.data(), static_cast<int>(doc.size()), XML_TRUE);
    XML_ParserFree(p);
    parser_ = nullptr;
  }
  // Ends the pass after the current token.
  void Stop() {
    // Callable just from within a callback during Run, while parser_ is set. A repeated call does
    // nothing.
    if (stopped_) return;
    stopped_ = true;
    XML_StopParser(parser_, XML_FALSE);
  }

  // The attribute with local name `name`, or nullopt.
  static std::optional<std::string_view> Attr(Attrs attrs, std::string_view name) {
    // Expat passes names and values alternately and ends the array with a null name, hence the
    // step of two.
    for (size_t i = 0; attrs[i] != nullptr; i += 2)
      if (Local(attrs[i]) == name) return std::string_view(attrs[i + 1]);
    return std::nullopt;
  }

 private:
  XML_Parser parser_ = nullptr;
  bool stopped_ = false;
};

// The size is what the archive declares, or 0 when it declares none.
struct Entry {
  zip_uint64_t index = 0;
  uint64_t size = 0;
};
using Entries = std::map<std::string, Entry, std::less<>>;

// The decompressed bytes of an entry, at most `limit` of them; nullopt
// when it cannot be opened.
std::optional<std::string> ReadEntry(const ZipDirectory& z, const Entry& e, uint64_t limit) {
  zip_file_t* f = zip_fopen_index(z.get(), e.index, 0);
  if (f == nullptr) return std::nullopt;
  std::string out;
  std::string buf(32 << 10, '\0');
  while (out.size() < limit) {
    // Asks for no more than what is left up to the limit, so the result stays bounded even when
    // the entry unpacks to more than it declares.
    const zip_int64_t n = zip_fread(f, buf.data(), std::min<uint64_t>(buf.size(), limit - out.size()));
    if (n <= 0) break;  // the end, or damage: keep what was read
    out.append(buf.data(), static_cast<size_t>(n));
  }
  zip_fclose(f);
  return out;
}

// An entry that exists and declares at most `limit` bytes, read through the
// same limit.
std::optional<std::string> ReadSmallEntry(const ZipDirectory& z, const Entries& entries, std::string_view name,
                                          uint64_t limit) {
  // An entry declared too large is refused outright instead of being cut. One without a declared
  // size counts as 0 and passes here, and the limit in ReadEntry then bounds it.
  auto it = entries.find(name);
  if (it == entries.end() || it->second.size > limit) return std::nullopt;
  return ReadEntry(z, it->second, limit);
}

// The column is zero-based. While shared is not -1, it is an index into the shared strings and
// value stays empty until InspectXLSX resolves it.
struct Cell {
  int64_t col = 0;
  std::string value;
  int64_t shared = -1;
};
using Row = std::vector<Cell>;

// The rows hold just cells within the first eight columns, and wanted holds the shared string
// indices those cells need. The widest count also includes columns that were dropped, so it can
// exceed eight; more means that a further row began after the six kept ones.
struct SheetHead {
  std::vector<Row> rows;
  std::set<int64_t> wanted;
  int64_t widest = 0;
  bool more = false;
};

// A small state machine over the token stream: the flags tell whether a row, a cell or a text
// element is open, and a cell or row is stored when its end tag arrives. A row cut off by damage
// is therefore not kept.
SheetHead ParseSheetHead(std::string_view xml) {
  SheetHead h;
  XmlScan scan;
  bool in_row = false, in_cell = false, in_text = false;
  Row row;
  std::string type, text;
  int64_t col = 0, next_col = 0;
  scan.on_start = [&](std::string_view name, XmlScan::Attrs attrs) {
    if (name == "row") {
      // With six rows kept, the start of another is enough to set more; its cells are not read.
      if (h.rows.size() == kSheetRows) {
        h.more = true;
        scan.Stop();
        return;
      }
      in_row = true;
      row.clear();
      next_col = 0;
    } else if (name == "c" && in_row) {
      in_cell = true;
      type.clear();
      text.clear();
      // A cell without a usable reference follows its predecessor: after "C1" (column 2) it lands
      // in column 3. The counter starts again at 0 with each row.
      col = next_col;
      for (size_t i = 0; attrs[i] != nullptr; i += 2) {
        const std::string_view a = Local(attrs[i]);
        if (a == "r") {
          if (int64_t c = ParseXLSXColIndex(attrs[i + 1]); c >= 0) col = c;
        } else if (a == "t") {
          type = attrs[i + 1];
        }
      }
      next_col = col + 1;
    } else if ((name == "t" || name == "v") && in_cell) {
      in_text = true;
    }
  };
  scan.on_text = [&](std::string_view t) {
    if (in_text) text += t;
  };
  scan.on_end = [&](std::string_view name) {
    if (name == "t" || name == "v") {
      in_text = false;
    } else if (name == "c" && in_cell) {
      in_cell = false;
      // The width is recorded before the column limit applies: a cell at "J3" makes it 10 although
      // the cell itself is dropped. Returning here also keeps its shared string out of wanted.
      h.widest = std::max(h.widest, col + 1);
      if (col >= kMaxCols) return;
      const std::string_view v = textutil::TrimSpace(text);
      Cell cell{col, {}, -1};
      if (type == "b") {
        cell.value = v == "1" ? "TRUE" : "FALSE";
      } else if (type == "s") {
        // An index that does not parse or is negative leaves the cell in its column with an empty
        // value and asks for no string.
        std::string_view digits = v;
        if (digits.starts_with('+')) digits.remove_prefix(1);
        if (auto i = textutil::ParseInt<int64_t>(digits); i && *i >= 0) {
          cell.shared = *i;
          h.wanted.insert(*i);
        }
      } else {
        cell.value = ShortenCell(v);
      }
      row.push_back(std::move(cell));
    } else if (name == "row" && in_row) {
      // Rows without a kept cell do not count towards the six. The clear that follows puts the
      // moved-from vector back into a known state.
      if (!row.empty()) h.rows.push_back(std::move(row));
      row.clear();
      in_row = false;
    }
  };
  scan.Run(xml);
  return h;
}

// Counts the si elements to number the strings from 0 and stores the wanted ones. With {0, 2}
// wanted, the pass stops at the end of the third element. Indices that are not found are absent
// from the result.
std::map<int64_t, std::string> ResolveSharedStrings(std::string_view xml, const std::set<int64_t>& wanted) {
  std::map<int64_t, std::string> out;
  if (wanted.empty()) return out;
  const int64_t largest = *wanted.rbegin();
  XmlScan scan;
  int64_t index = -1;
  bool want = false, in_text = false;
  std::string text;
  scan.on_start = [&](std::string_view name, XmlScan::Attrs) {
    if (name == "si") {
      if (++index > largest) {
        scan.Stop();
        return;
      }
      want = wanted.contains(index);
      text.clear();
    } else if (name == "t" && want) {
      // The text elements within one string are joined, so a string split into the runs "e" and
      // "mail" becomes "email".
      in_text = true;
    }
  };
  scan.on_text = [&](std::string_view t) {
    if (in_text) text += t;
  };
  scan.on_end = [&](std::string_view name) {
    if (name == "t") {
      in_text = false;
    } else if (name == "si" && want) {
      out[index] = text;
      want = false;
      if (out.size() == wanted.size()) scan.Stop();
    }
  };
  scan.Run(xml);
  return out;
}

// Finds the relationship with the given Id and turns its target into an archive entry name. Both
// "worksheets/a.xml" and "/xl/worksheets/a.xml" give "xl/worksheets/a.xml". The result is empty
// when no relationship matches.
std::string SheetTarget(std::string_view rels, std::string_view id) {
  std::string target;
  XmlScan scan;
  scan.on_start = [&](std::string_view name, XmlScan::Attrs attrs) {
    if (name != "Relationship") return;
    auto rid = XmlScan::Attr(attrs, "Id");
    auto t = XmlScan::Attr(attrs, "Target");
    if (!rid || !t || textutil::TrimSpace(*rid) != id || textutil::TrimSpace(*t).empty()) return;
    target = std::string(textutil::TrimSpace(*t));
    scan.Stop();
  };
  scan.Run(rels);
  if (target.empty()) return {};
  std::replace(target.begin(), target.end(), '\\', '/');
  if (target.starts_with('/')) target.erase(0, 1);
  if (!target.starts_with("xl/")) {
    if (target.starts_with("./")) target.erase(0, 2);
    target = "xl/" + target;
  }
  return target;
}

class SpreadsheetProvider final : public Provider {
 public:
  std::string_view AnnotationType() const override { return "table_preview.v1"; }
  bool Enabled(const Resolved& s) const override { return s.spreadsheet; }
  Result<std::optional<ProviderOutput>> Enrich(const plugin::Context& ctx, plugin::ActionSource* source,
                                               const plugin::Item& item, const Resolved&) const override {
    // An empty optional means there is nothing to preview. A failure is returned just when the
    // part cannot be opened.
    if (item.type != "files" || source == nullptr) return std::optional<ProviderOutput>();
    const auto parts = source->Parts();
    int64_t files = 0, chosen = -1;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (!parts[i].file) continue;
      ++files;
      // The first matching part wins, but the loop runs on because file_count covers all file
      // parts.
      if (chosen < 0 && IsXLSXPart(parts[i])) chosen = static_cast<int64_t>(i);
    }
    if (chosen < 0) return std::optional<ProviderOutput>();
    const plugin::ActionPart& part = parts[static_cast<size_t>(chosen)];
    if (part.size > kLargestWorkbook) return std::optional<ProviderOutput>();
    auto r = source->OpenPart(ctx, chosen);
    if (!r) return Fail(r.error());
    auto zip = ZipDirectory::Open(**r, part.size, kZipInMemory);
    (void)(*r)->Close();
    TablePreview t;
    // An archive that cannot be opened counts as no preview, not as an error.
    if (!zip || !InspectXLSX(*zip, t)) return std::optional<ProviderOutput>();
    t.filename = std::string(textutil::TrimSpace(part.name));
    t.file_count = files;
    ProviderOutput out = PreviewAnnotation(AnnotationType(), t.ToJson());
    if (std::string terms = t.SearchTerms(); !terms.empty()) out.search_docs.push_back({"table_meta", terms});
    return std::optional<ProviderOutput>(std::move(out));
  }
};

}  // namespace

// Either the name or the media type is enough; both are trimmed and compared without regard to
// case.
bool IsXLSXPart(const plugin::ActionPart& part) {
  return textutil::ToLower(textutil::TrimSpace(part.name)).ends_with(".xlsx") ||
         textutil::EqualFoldAscii(textutil::TrimSpace(part.mime),
                                  "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
}

// Reads the leading letters as a base-26 number with A as 1: "AA10" gives 1 * 26 + 1 = 27, less
// one is 26. The bound of 2^40 ends the loop long before the value could overflow, however many
// letters follow.
int64_t ParseXLSXColIndex(std::string_view ref) {
  int64_t v = 0;
  size_t i = 0;
  for (; i < ref.size() && v < (int64_t{1} << 40); ++i) {
    const char c = ref[i];
    if (c >= 'A' && c <= 'Z') v = v * 26 + (c - 'A' + 1);
    else if (c >= 'a' && c <= 'z') v = v * 26 + (c - 'a' + 1);
    else break;
  }
  return i == 0 ? -1 : v - 1;
}

bool InspectXLSX(const ZipDirectory& zip, TablePreview& out) {
  Entries entries;
  const zip_int64_t n = zip_get_num_entries(zip.get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) continue;
    // When a name occurs twice, the later entry replaces the earlier one.
    entries[st.name] = Entry{static_cast<zip_uint64_t>(i), (st.valid & ZIP_STAT_SIZE) ? st.size : 0};
  }

  std::vector<std::string> sheets;
  std::string first_id;
  // A workbook part that is missing or too large leaves the names empty; the sheet is then found
  // by its path below.
  if (auto wb = ReadSmallEntry(zip, entries, "xl/workbook.xml", kWorkbookXml)) {
    XmlScan scan;
    scan.on_start = [&](std::string_view name, XmlScan::Attrs attrs) {
      if (name != "sheet") return;
      std::string sheet = ShortenCell(XmlScan::Attr(attrs, "name").value_or(""));
      if (sheet.empty()) return;
      // The id is taken from the first sheet that has a name, so the rows shown belong to
      // sheets[0], the active sheet. Sheets with a blank name are passed over before this point.
      if (sheets.empty()) first_id = std::string(textutil::TrimSpace(XmlScan::Attr(attrs, "id").value_or("")));
      sheets.push_back(std::move(sheet));
      if (sheets.size() == kSheetNames) scan.Stop();
    };
    scan.Run(*wb);
  }

  const Entry* sheet = nullptr;
  if (!first_id.empty()) {
    if (auto rels = ReadSmallEntry(zip, entries, "xl/_rels/workbook.xml.rels", kWorkbookXml)) {
      if (auto it = entries.find(SheetTarget(*rels, first_id)); it != entries.end()) sheet = &it->second;
    }
  }
  // Fallbacks when the relationship leads to no entry: first the usual path, then a search by
  // prefix.
  if (sheet == nullptr) {
    if (auto it = entries.find("xl/worksheets/sheet1.xml"); it != entries.end()) sheet = &it->second;
  }
  if (sheet == nullptr) {
    // The map is in byte order, so the first match is the smallest name.
    for (auto it = entries.lower_bound("xl/worksheets/sheet"); it != entries.end(); ++it) {
      if (!it->first.starts_with("xl/worksheets/sheet")) break;
      if (it->first.ends_with(".xml")) {
        sheet = &it->second;
        break;
      }
    }
  }
  if (sheets.empty() && sheet == nullptr) return false;
  out.format = "XLSX";
  out.sheets = sheets;
  if (!sheets.empty()) out.active_sheet = sheets[0];
  if (sheet == nullptr) return true;

  SheetHead head;
  if (auto xml = ReadEntry(zip, *sheet, kSheetXml)) head = ParseSheetHead(*xml);
  if (!head.wanted.empty()) {
    auto it = entries.find("xl/sharedStrings.xml");
    // Without the shared strings the referring cells would be blank, so no rows are shown at all.
    // The sheet names alone still make a preview, marked as truncated; without names there is
    // none.
    if (it == entries.end() || it->second.size > kSheetXml) {
      out.truncated = true;
      return !sheets.empty();
    }
    std::map<int64_t, std::string> texts;
    if (auto xml = ReadEntry(zip, it->second, kSheetXml)) texts = ResolveSharedStrings(*xml, head.wanted);
    for (auto& row : head.rows)
      for (auto& c : row)
        if (c.shared >= 0) {
          // A string that was not found leaves its cell empty, but the cell keeps its column.
          auto t = texts.find(c.shared);
          c.value = t == texts.end() ? std::string() : ShortenCell(t->second);
        }
  }
  if (head.rows.empty()) return true;
  const int64_t width = std::min(head.widest, kMaxCols);
  // Spreads the sparse cells over a row of fixed width. Gaps become empty strings, and of two
  // cells in one column the later wins.
  auto place = [&](const Row& row) {
    std::vector<std::string> cells(static_cast<size_t>(width));
    for (const auto& c : row)
      if (c.col < width) cells[static_cast<size_t>(c.col)] = c.value;
    return cells;
  };
  out.headers = place(head.rows[0]);
  for (size_t i = 1; i < head.rows.size(); ++i) out.rows.push_back(place(head.rows[i]));
  out.total_cols = head.widest;
  // Counts the data rows shown, not those of the whole sheet. Seven rows in the sheet give 5 here,
  // with truncated and estimated_rows set; six give 5 with neither, if the columns fit.
  out.total_rows = static_cast<int64_t>(out.rows.size());
  out.truncated = head.more || head.widest > kMaxCols;
  out.estimated_rows = head.more;
  return true;
}

std::unique_ptr<Provider> NewSpreadsheetPreviewProvider() { return std::make_unique<SpreadsheetProvider>(); }

}  // namespace kivo::builtinpreview
