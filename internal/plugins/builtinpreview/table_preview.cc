/*
 * Previews the first CSV or TSV file of an item and holds the table form that the workbook preview
 * shares. The provider picks a part by name or media type, reads a bounded head of it and passes
 * that to InspectCSV, which fills a TablePreview. ToJson and SearchTerms then turn the result into
 * the annotation and the search text. Where the head is not the whole file, the row count is
 * extrapolated from it.
 */
#include "internal/plugins/builtinpreview/table_preview.h"

#include "internal/jsonutil/jsonutil.h"
#include "internal/plugins/builtinclassify/csv.h"
#include "internal/textutil/utf8.h"

namespace kivo::builtinpreview {
namespace {

constexpr size_t kHeadBytes = 65536;
constexpr size_t kMaxCols = 8;
constexpr size_t kMaxRows = 5;

std::vector<std::string> TrimRow(const std::vector<std::string>& record) {
  std::vector<std::string> out;
  for (size_t i = 0; i < record.size() && i < kMaxCols; ++i) out.push_back(ShortenCell(record[i]));
  return out;
}

// Judges by the first line alone. A comma wins its ties, and a tab wins a tie with the semicolon:
// one comma and one semicolon give a comma, two tabs and two semicolons without a comma give a
// tab.
char DetectDelimiter(std::string_view head, std::string_view format) {
  if (format == "TSV") return '\t';
  std::string_view line = head.substr(0, head.find('\n'));
  size_t commas = 0, tabs = 0, semis = 0;
  for (char c : line) {
    commas += c == ',';
    tabs += c == '\t';
    semis += c == ';';
  }
  if (tabs > commas && tabs >= semis) return '\t';
  if (semis > commas && semis > tabs) return ';';
  return ',';
}

// The head of a part: at most 65,536 bytes, cut after its last line feed
// when more follows; false on a read error or an empty part.
bool ReadHead(plugin::PartReader& r, std::string& head, bool& cut) {
  // The extra byte tells a part of exactly 65,536 bytes, which is complete, from a longer one.
  std::vector<uint8_t> buf(kHeadBytes + 1);
  size_t got = 0;
  while (got < buf.size()) {
    auto n = r.Read(std::span<uint8_t>(buf.data() + got, buf.size() - got));
    if (!n) {
      if (n.error().Is(plugin::kEndOfPart)) break;
      return false;
    }
    if (*n == 0) break;
    got += *n;
  }
  if (got == 0) return false;
  head.assign(reinterpret_cast<const char*>(buf.data()), got);
  cut = got > kHeadBytes;
  if (cut) {
    size_t lf = std::string_view(head).substr(0, kHeadBytes).rfind('\n');
    // Ending after a line feed keeps a half-read row out of the table. Without a line feed beyond
    // the first byte, the head is cut at 65,536 bytes wherever that falls.
    head.resize(lf != std::string::npos && lf >= 1 ? lf + 1 : kHeadBytes);
  }
  return true;
}

class CsvProvider final : public Provider {
 public:
  std::string_view AnnotationType() const override { return "table_preview.v1"; }
  bool Enabled(const Resolved& s) const override { return s.csv; }
  Result<std::optional<ProviderOutput>> Enrich(const plugin::Context& ctx, plugin::ActionSource* source,
                                               const plugin::Item& item, const Resolved&) const override {
    if (item.type != "files" || source == nullptr) return std::optional<ProviderOutput>();
    const auto parts = source->Parts();
    int64_t files = 0, chosen = -1;
    std::string format;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (!parts[i].file) continue;
      ++files;
      // Just the first match is chosen; the loop goes on to count the files.
      if (chosen < 0) {
        if (std::string f = CsvFormatForPart(parts[i]); !f.empty()) {
          chosen = static_cast<int64_t>(i);
          format = f;
        }
      }
    }
    if (chosen < 0) return std::optional<ProviderOutput>();
    auto r = source->OpenPart(ctx, chosen);
    if (!r) return Fail(r.error());
    std::string head;
    bool cut = false;
    bool read = ReadHead(**r, head, cut);
    (void)(*r)->Close();
    TablePreview t;
    if (!read || !InspectCSV(head, cut, format, parts[chosen].size, t)) return std::optional<ProviderOutput>();
    t.filename = std::string(textutil::TrimSpace(parts[chosen].name));
    t.file_count = files;
    ProviderOutput out = PreviewAnnotation(AnnotationType(), t.ToJson());
    if (std::string terms = t.SearchTerms(); !terms.empty()) out.search_docs.push_back({"table_meta", terms});
    return std::optional<ProviderOutput>(std::move(out));
  }
};

}  // namespace

// Trims, then counts code points, not bytes: 64 characters stay as they are, 65 become the first
// 64 and an ellipsis.
std::string ShortenCell(std::string_view s) {
  std::string_view t = textutil::TrimSpace(s);
  size_t i = 0, chars = 0;
  while (i < t.size() && chars < 64) {
    char32_t cp;
    size_t n = textutil::DecodeCodePoint(t, i, cp);
    // A byte that does not decode counts as one character, so the loop always advances.
    i += n == 0 ? 1 : n;
    ++chars;
  }
  if (i >= t.size()) return std::string(t);
  return std::string(t.substr(0, i)) + "\u2026";
}

// The extension goes before the media type: "a.tsv" sent as text/csv is TSV. An empty result means
// neither format.
std::string CsvFormatForPart(const plugin::ActionPart& part) {
  std::string name = textutil::ToLower(textutil::TrimSpace(part.name));
  if (name.ends_with(".tsv")) return "TSV";
  if (name.ends_with(".csv")) return "CSV";
  std::string mime = textutil::ToLower(textutil::TrimSpace(part.mime));
  if (mime == "text/csv") return "CSV";
  if (mime == "text/tab-separated-values") return "TSV";
  return {};
}

bool InspectCSV(std::string_view head, bool cut, std::string_view format, int64_t size, TablePreview& out) {
  // A byte order mark left in place would become part of the first header.
  if (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
  // A NUL byte is taken as a sign that the data is not text.
  if (head.find('\0') != std::string_view::npos) return false;
  const char delim = DetectDelimiter(head, format);
  builtinclassify::CsvReader reader(head, delim, /*lenient=*/true);
  std::vector<std::string> record;
  bool have_header = false;
  int64_t data_rows = 0, widest = 0;
  for (;;) {
    auto s = reader.Next(record);
    if (s != builtinclassify::CsvReader::Status::kRecord) {
      // An error before the header means no preview. After the header, the records read so far are
      // kept.
      if (s == builtinclassify::CsvReader::Status::kError && !have_header) return false;
      break;
    }
    if (record.empty()) continue;
    // Width and row count cover all records of the head, not just the five rows kept.
    widest = std::max<int64_t>(widest, static_cast<int64_t>(record.size()));
    if (!have_header) {
      out.headers = TrimRow(record);
      have_header = true;
      continue;
    }
    ++data_rows;
    if (out.rows.size() < kMaxRows) out.rows.push_back(TrimRow(record));
  }
  if (!have_header) return false;
  out.total_rows = data_rows;
  // The header counts as a row when averaging and is subtracted again at the end. With a head of
  // 65,000 bytes and 999 data rows, a row takes 65 bytes, so a file of 650,000 bytes gives 10,000
  // - 1 = 9,999 rows. The estimate is used just when it exceeds the rows counted.
  if (cut && static_cast<int64_t>(head.size()) < size && data_rows > 0) {
    double per_row = static_cast<double>(head.size()) / static_cast<double>(data_rows + 1);
    auto estimate = static_cast<int64_t>(static_cast<double>(size) / per_row) - 1;
    if (estimate > out.total_rows) {
      out.total_rows = estimate;
      out.estimated_rows = true;
    }
  }
  out.format = std::string(format);
  out.delimiter = delim == '\t' ? "TAB" : std::string(1, delim);
  out.total_cols = widest;
  // Set when bytes, rows or columns are missing from the preview.
  out.truncated = cut || static_cast<int64_t>(out.rows.size()) < out.total_rows || widest > static_cast<int64_t>(kMaxCols);
  return true;
}

// Apart from the format, members without content are left out. The ordered type keeps the members
// in the order written here.
nlohmann::ordered_json TablePreview::ToJson() const {
  nlohmann::ordered_json j;
  jsonutil::PutIfNotEmpty(j, "filename", filename);
  j["format"] = format;
  jsonutil::PutIfNotEmpty(j, "delimiter", delimiter);
  if (!sheets.empty()) j["sheets"] = sheets;
  jsonutil::PutIfNotEmpty(j, "active_sheet", active_sheet);
  if (!headers.empty()) j["headers"] = headers;
  if (!rows.empty()) j["rows"] = rows;
  jsonutil::PutIfNotZero(j, "total_rows", total_rows);
  jsonutil::PutIfTrue(j, "estimated_rows", estimated_rows);
  jsonutil::PutIfNotZero(j, "total_cols", total_cols);
  jsonutil::PutIfTrue(j, "truncated", truncated);
  jsonutil::PutIfNotZero(j, "file_count", file_count);
  return j;
}

// Joins the terms with single spaces. The fixed words are added in every case, so the result is
// never empty.
std::string TablePreview::SearchTerms() const {
  std::vector<std::string> terms;
  if (!format.empty()) {
    terms.push_back(format);
    terms.push_back(textutil::ToLower(format));
  }
  for (const char* w : {"table", "spreadsheet", "表格"}) terms.emplace_back(w);
  for (const auto& s : sheets)
    if (!s.empty()) terms.push_back(s);
  for (const auto& h : headers)
    if (!h.empty()) terms.push_back(h);
  std::string out;
  for (const auto& t : terms) out += (out.empty() ? "" : " ") + t;
  return out;
}

std::unique_ptr<Provider> NewCsvPreviewProvider() { return std::make_unique<CsvProvider>(); }

}  // namespace kivo::builtinpreview
