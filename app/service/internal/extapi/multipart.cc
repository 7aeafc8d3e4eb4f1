#include "app/service/internal/extapi/multipart.h"

#include <algorithm>
#include <cctype>

namespace kivo::extapi {
namespace {

constexpr size_t kChunk = 64 << 10;
constexpr size_t kMaxHeaderBlock = 16 << 10;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

MultipartReader::MultipartReader(Source read, std::string boundary)
    : read_(std::move(read)), delim_("\r\n--" + boundary) {}

Result<bool> MultipartReader::Fill(size_t n) {
  while (buf_.size() < n && !eof_) {
    size_t old = buf_.size();
    buf_.resize(old + kChunk);
    auto got = read_(std::span<char>(buf_.data() + old, kChunk));
    if (!got) {
      buf_.resize(old);
      return Fail(got.error());
    }
    buf_.resize(old + *got);
    if (*got == 0) eof_ = true;
  }
  return buf_.size() >= n;
}

Result<std::optional<MultipartReader::Headers>> MultipartReader::NextPart() {
  if (finished_) return std::optional<Headers>();
  if (in_part_) {
    // Skip the rest of the current part.
    if (auto st = ReadPart([](std::string_view) { return Ok(); }); !st) return Fail(st.error());
  }
  if (!started_) {
    // The first boundary may open the body without a leading line break;
    // anything before it is preamble.
    buf_.insert(0, "\r\n");
    started_ = true;
    for (;;) {
      size_t pos = buf_.find(delim_);
      if (pos != std::string::npos) {
        buf_.erase(0, pos + delim_.size());
        break;
      }
      if (buf_.size() > delim_.size()) buf_.erase(0, buf_.size() - delim_.size());
      auto more = Fill(buf_.size() + 1);
      if (!more) return Fail(more.error());
      if (!*more) return Fail(kMalformed);
    }
  }
  // After a delimiter: "--" closes the form, else a line break opens a part.
  auto have = Fill(2);
  if (!have) return Fail(have.error());
  if (!*have) return Fail(kMalformed);
  if (buf_.compare(0, 2, "--") == 0) {
    buf_.erase(0, 2);
    finished_ = true;
    return std::optional<Headers>();
  }
  // Transport padding before the line break.
  size_t crlf;
  for (;;) {
    crlf = buf_.find("\r\n");
    if (crlf != std::string::npos) break;
    if (buf_.size() > 256) return Fail(kMalformed);
    auto more = Fill(buf_.size() + 1);
    if (!more) return Fail(more.error());
    if (!*more) return Fail(kMalformed);
  }
  for (size_t i = 0; i < crlf; ++i) {
    if (buf_[i] != ' ' && buf_[i] != '\t') return Fail(kMalformed);
  }
  buf_.erase(0, crlf + 2);
  // The header block ends with an empty line.
  size_t end;
  for (;;) {
    if (buf_.compare(0, 2, "\r\n") == 0) {
      end = 0;
      break;
    }
    end = buf_.find("\r\n\r\n");
    if (end != std::string::npos) {
      end += 2;
      break;
    }
    if (buf_.size() > kMaxHeaderBlock) return Fail(kHeaderTooLarge);
    auto more = Fill(buf_.size() + 1);
    if (!more) return Fail(more.error());
    if (!*more) return Fail(kMalformed);
  }
  if (end > kMaxHeaderBlock) return Fail(kHeaderTooLarge);
  Headers h;
  std::string_view block(buf_.data(), end);
  while (!block.empty()) {
    size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block.remove_prefix(eol + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Fail(kMalformed);
    h.emplace_back(Lower(std::string(line.substr(0, colon))), Trim(line.substr(colon + 1)));
  }
  buf_.erase(0, end + 2);
  in_part_ = true;
  return std::optional<Headers>(std::move(h));
}

Status MultipartReader::ReadPart(const std::function<Status(std::string_view)>& sink) {
  if (!in_part_) return Ok();
  for (;;) {
    size_t pos = buf_.find(delim_);
    if (pos != std::string::npos) {
      if (pos > 0) {
        if (auto st = sink(std::string_view(buf_.data(), pos)); !st) return st;
      }
      buf_.erase(0, pos + delim_.size());
      in_part_ = false;
      return Ok();
    }
    // Everything but a possible start of the delimiter can go out.
    size_t keep = std::min(buf_.size(), delim_.size() - 1);
    size_t out = buf_.size() - keep;
    if (out > 0) {
      if (auto st = sink(std::string_view(buf_.data(), out)); !st) return st;
      buf_.erase(0, out);
    }
    auto more = Fill(buf_.size() + 1);
    if (!more) return Fail(more.error());
    if (!*more) return Fail(kMalformed);
  }
}

Status MultipartReader::DrainEpilogue() {
  buf_.clear();
  while (!eof_) {
    auto more = Fill(kChunk);
    if (!more) return Fail(more.error());
    buf_.clear();
  }
  return Ok();
}

}  // namespace kivo::extapi
