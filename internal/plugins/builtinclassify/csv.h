// A CSV reader after RFC 4180 with a chosen delimiter: quoted fields may
// hold delimiters, line breaks and doubled quotes; empty lines are
// skipped; CR LF ends a line like LF. Strict (the classifier's table
// shape): a quote inside an unquoted field, or a quote in a quoted field
// followed by anything but a quote, the delimiter or a line end, is an
// error, and every record must have as many fields as the first. Lenient
// (the table preview): such quotes are text, an unterminated quote ends at
// the end of the input, and records may differ in width.
//
// Ownership: the reader views the text it was given, which must outlive
// it. Thread-safety: one reader per thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kivo::builtinclassify {

class CsvReader {
 public:
  enum class Status { kRecord, kEnd, kError };
  CsvReader(std::string_view text, char delimiter, bool lenient = false)
      : text_(text), delim_(delimiter), lenient_(lenient) {}
  // The next record into `fields`.
  Status Next(std::vector<std::string>& fields);
  size_t records() const { return records_; }

 private:
  Status ReadRecord(std::vector<std::string>& fields);
  std::string_view text_;
  char delim_;
  bool lenient_;
  size_t pos_ = 0;
  size_t records_ = 0;
  size_t width_ = 0;  // fields of the first record
};

}  // namespace kivo::builtinclassify
