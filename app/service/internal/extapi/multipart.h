// MultipartReader: a multipart/form-data body read as a stream, so a part
// of any size passes through a fixed buffer on its way to its sink.
//
// Parts are read in order: NextPart gives the next part's header fields
// (names lower-cased), or nothing at the closing boundary; ReadPart passes
// the part's bytes to a sink. A header block over 16 KiB is kHeaderTooLarge.
// No transfer decoding is applied. The body source is pulled through `read`
// (0 at the end), whose own errors are passed on unchanged.
//
// Thread-safety: one reader per body, used by one thread.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace kivo::extapi {

inline constexpr ErrorKind kHeaderTooLarge{"multipart: message too large"};
inline constexpr ErrorKind kMalformed{"multipart: malformed body"};

class MultipartReader {
 public:
  using Source = std::function<Result<size_t>(std::span<char>)>;
  using Headers = std::vector<std::pair<std::string, std::string>>;

  MultipartReader(Source read, std::string boundary);

  Result<std::optional<Headers>> NextPart();
  // Passes the current part's bytes to `sink`; stops with the sink's error.
  Status ReadPart(const std::function<Status(std::string_view)>& sink);
  // Reads and drops whatever follows the closing boundary.
  Status DrainEpilogue();

 private:
  // Makes at least `n` bytes available; false at the end of the body.
  Result<bool> Fill(size_t n);
  Result<bool> FindInBuffer(std::string_view needle, size_t* pos, size_t max_scan);

  Source read_;
  std::string delim_;  // "\r\n--" + boundary
  std::string buf_;
  bool eof_ = false;
  bool started_ = false;
  bool finished_ = false;
  bool in_part_ = false;
};

}  // namespace kivo::extapi
