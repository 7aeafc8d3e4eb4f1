/*
 * Splits delimited text into records, one for each call of Next, which moves a shared position
 * through the text. Next skips empty lines, lets ReadRecord parse fields up to the line end, then
 * holds the record to the width of the first one unless reading is lenient. After an error the
 * position may stand inside a record.
 */
#include "internal/plugins/builtinclassify/csv.h"

namespace kivo::builtinclassify {

CsvReader::Status CsvReader::Next(std::vector<std::string>& fields) {
  // Skip empty lines.
  for (;;) {
    if (pos_ >= text_.size()) return Status::kEnd;
    if (text_[pos_] == '\n') {
      ++pos_;
    } else if (text_[pos_] == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') {
      pos_ += 2;
    } else {
      break;
    }
  }
  Status s = ReadRecord(fields);
  if (s != Status::kRecord) return s;
  if (records_ == 0) width_ = fields.size();
  else if (fields.size() != width_ && !lenient_) return Status::kError;
  ++records_;
  return Status::kRecord;
}

CsvReader::Status CsvReader::ReadRecord(std::vector<std::string>& fields) {
  fields.clear();
  const size_t n = text_.size();
  auto line_end = [&](size_t i) {
    return i >= n || text_[i] == '\n' || (text_[i] == '\r' && i + 1 < n && text_[i + 1] == '\n');
  };
  // Called only where line_end holds, so what is neither the end nor "\n" must be "\r\n", two
  // bytes long.
  auto skip_line_end = [&](size_t i) {
    if (i >= n) return n;
    return text_[i] == '\n' ? i + 1 : i + 2;
  };
  for (;;) {
    std::string field;
    if (pos_ < n && text_[pos_] == '"') {
      ++pos_;
      for (;;) {
        if (pos_ >= n) {
          if (!lenient_) return Status::kError;  // unterminated quote
          fields.push_back(std::move(field));
          return Status::kRecord;
        }
        char c = text_[pos_];
        if (c != '"') {
          if (c == '\r' && pos_ + 1 < n && text_[pos_ + 1] == '\n') {
            field += '\n';
            pos_ += 2;
          } else {
            field += c;
            ++pos_;
          }
          continue;
        }
        if (pos_ + 1 < n && text_[pos_ + 1] == '"') {
          field += '"';
          pos_ += 2;
          continue;
        }
        // With a comma as delimiter, the lenient reading of "a"b",c gives the fields a"b and c:
        // the quote before b is kept, the one before the comma closes.
        if (lenient_ && !line_end(pos_ + 1) && text_[pos_ + 1] != delim_) {
          field += '"';  // a stray quote is text
          ++pos_;
          continue;
        }
        ++pos_;  // the closing quote
        break;
      }
      fields.push_back(std::move(field));
      if (line_end(pos_)) {
        pos_ = skip_line_end(pos_);
        return Status::kRecord;
      }
      if (text_[pos_] != delim_) return Status::kError;
      ++pos_;
      continue;
    }
    while (!line_end(pos_) && text_[pos_] != delim_) {
      if (text_[pos_] == '"' && !lenient_) return Status::kError;  // a bare quote
      field += text_[pos_++];
    }
    fields.push_back(std::move(field));
    if (line_end(pos_)) {
      pos_ = skip_line_end(pos_);
      return Status::kRecord;
    }
    // The loop then reads one more field even at the end of the text, so "a," yields "a" and an
    // empty field.
    ++pos_;  // the delimiter
  }
}

}  // namespace kivo::builtinclassify
