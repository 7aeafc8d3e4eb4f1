#include "app/service/internal/server/submit_stream.h"

#include <cstring>
#include <optional>

#include "app/service/internal/server/reply.h"
#include "app/service/internal/server/staged_body.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"

namespace kivo::server {
namespace {

// Where the scan stands: between tokens, in a key, in a string kept as it
// is, in a part's data while it is short enough to keep, in one going to
// its file, or past a fault that decides the answer (the rest is read and
// dropped).
enum class In { kValue, kKey, kString, kData, kStaging, kDrain };

struct Frame {
  bool object = false;
  bool want_key = false;  // an object's next string is a key
  std::string key;        // its member's key as written, cut past kKeyMax
};

// The top object, the snapshot, its parts and a part: a part's data is a
// string member of the fourth.
constexpr size_t kTracked = 4;
constexpr size_t kKeyMax = 16;
// Decoded bytes are written out in pieces of about this much.
constexpr size_t kWriteAt = 256 << 10;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr int kCut = -1;      // the escape goes on in the next piece
constexpr int kForeign = -2;  // no base64 text holds what it stands for

// The character an escape (backslash first) stands for once it is whole.
int Escaped(std::string_view e) {
  if (e.size() < 2) return kCut;
  switch (e[1]) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'u': {
      if (e.size() < 6) return kCut;
      int v = 0;
      for (char c : e.substr(2, 4)) {
        const int h = HexDigit(c);
        if (h < 0) return kForeign;
        v = v * 16 + h;
      }
      return v < 0x80 ? v : kForeign;
    }
    default: return kForeign;
  }
}

class Scanner {
 public:
  explicit Scanner(const std::string& dir) : dir_(dir) {}

  // False when a staged file could not be made or written.
  bool Feed(std::string_view piece) {
    size_t i = 0;
    while (i < piece.size()) {
      switch (in_) {
        case In::kDrain: return true;
        case In::kValue: Structure(piece[i++]); break;
        case In::kKey:
        case In::kString: KeepString(piece[i++]); break;
        case In::kData:
          i += KeepData(piece.substr(i));
          if (in_ == In::kData && text_.size() >= kStagedData && !StartStaging()) return false;
          break;
        case In::kStaging: {
          bool ended = false;
          i += Stage(piece.substr(i), ended);
          if (!Flush(ended) || (ended && !EndStaging())) return false;
          break;
        }
      }
    }
    return true;
  }

  // At the body's end. A string still open leaves a body that cannot
  // decode: the kept text is cut, or the staged data unfinished.
  StagedSubmit Finish() {
    if (in_ == In::kStaging) Undecodable();
    if (in_ == In::kData) out_.kept += '"' + text_;
    return std::move(out_);
  }

 private:
  Frame* Top() { return deeper_ == 0 && !frames_.empty() ? &frames_.back() : nullptr; }

  bool AtData() const {
    return deeper_ == 0 && frames_.size() == kTracked && frames_[0].object && frames_[0].key == "snapshot" &&
           frames_[1].object && frames_[1].key == "Parts" && !frames_[2].object && frames_[3].object &&
           !frames_[3].want_key && frames_[3].key == "Data";
  }

  void Structure(char c) {
    Frame* top = Top();
    switch (c) {
      case '{':
      case '[':
        if (deeper_ == 0 && frames_.size() < kTracked) {
          frames_.push_back({c == '{', c == '{', {}});
        } else {
          ++deeper_;
        }
        break;
      case '}':
      case ']':
        if (deeper_ > 0) {
          --deeper_;
        } else if (!frames_.empty()) {
          frames_.pop_back();
        }
        break;
      case ':':
        if (top != nullptr && top->object) top->want_key = false;
        break;
      case ',':
        if (top != nullptr && top->object) top->want_key = true;
        break;
      case '"':
        escaped_ = false;
        if (top != nullptr && top->object && top->want_key) {
          in_ = In::kKey;
          key_.clear();
        } else if (AtData()) {
          // Its opening quote is kept with the text, or with the empty
          // string standing for the file.
          in_ = In::kData;
          text_.clear();
          return;
        } else {
          in_ = In::kString;
        }
        break;
      default: break;
    }
    out_.kept.push_back(c);
  }

  void KeepString(char c) {
    out_.kept.push_back(c);
    const bool closing = !escaped_ && c == '"';
    escaped_ = !escaped_ && c == '\\';
    if (in_ == In::kKey && !closing && key_.size() <= kKeyMax) key_.push_back(c);
    if (!closing) return;
    if (in_ == In::kKey) frames_.back().key = key_;
    in_ = In::kValue;
  }

  // A part's data while it is short: its text as written, kept whole once
  // it ends. The bytes taken.
  size_t KeepData(std::string_view p) {
    size_t i = 0;
    while (i < p.size() && text_.size() < kStagedData) {
      const char c = p[i++];
      if (!escaped_ && c == '"') {
        out_.kept += '"';
        out_.kept += text_;
        out_.kept += '"';
        std::string().swap(text_);
        in_ = In::kValue;
        break;
      }
      escaped_ = !escaped_ && c == '\\';
      // Data that is not short after all takes its whole room at once.
      if (text_.size() == kWriteAt) text_.reserve(kStagedData);
      text_.push_back(c);
    }
    return i;
  }

  bool StartStaging() {
    const int fd = UnnamedFile(dir_);
    if (fd < 0) return false;
    file_ = std::make_shared<fsutil::UniqueFd>(fd);
    base64_ = encoding::Base64StdStream();
    sha_.emplace();
    size_ = 0;
    escape_.clear();
    in_ = In::kStaging;
    // A slice at a time, so its decoded bytes never pile up.
    for (size_t at = 0; at < text_.size(); at += kStageBuffer) {
      bool ended = false;  // the text holds no closing quote
      (void)Stage(std::string_view(text_).substr(at, kStageBuffer), ended);
      if (!Flush(false)) return false;
    }
    std::string().swap(text_);
    return true;
  }

  // A staged data's text, unescaped into the decoder up to its closing
  // quote; the bytes taken (the quote among them once it came).
  size_t Stage(std::string_view p, bool& ended) {
    size_t i = 0;
    while (i < p.size() && in_ == In::kStaging) {
      if (!escape_.empty()) {
        escape_.push_back(p[i++]);
        const int c = Escaped(escape_);
        if (c == kCut) continue;
        escape_.clear();
        if (c == kForeign) {
          Undecodable();
          break;
        }
        const char ch = static_cast<char>(c);
        base64_.Feed(std::string_view(&ch, 1), decoded_);
        continue;
      }
      const char* at = p.data() + i;
      const size_t left = p.size() - i;
      const auto* quote = static_cast<const char*>(std::memchr(at, '"', left));
      size_t run = quote != nullptr ? static_cast<size_t>(quote - at) : left;
      const auto* backslash = static_cast<const char*>(std::memchr(at, '\\', run));
      if (backslash != nullptr) run = static_cast<size_t>(backslash - at);
      base64_.Feed(std::string_view(at, run), decoded_);
      i += run;
      if (backslash != nullptr) {
        escape_.push_back(p[i++]);
      } else if (quote != nullptr) {
        ended = true;
        return i + 1;
      }
    }
    return in_ == In::kDrain ? p.size() : i;
  }

  // Writes the decoded bytes out once there are enough of them (or all).
  bool Flush(bool all) {
    if (in_ != In::kStaging || decoded_.empty() || (!all && decoded_.size() < kWriteAt)) return true;
    sha_->Update(decoded_);
    if (!WriteFull(file_->get(), decoded_.data(), decoded_.size())) return false;
    size_ += static_cast<int64_t>(decoded_.size());
    decoded_.clear();
    return true;
  }

  // At a staged data's closing quote; false when its last bytes could not
  // be written.
  bool EndStaging() {
    if (in_ != In::kStaging) return true;
    if (auto st = base64_.Finish(decoded_); !st) {
      Undecodable();
      return true;
    }
    if (!Flush(true)) return false;
    const auto digest = sha_->Finish();
    out_.staged.push_back({out_.kept.size(), std::move(file_), size_, encoding::HexEncode(digest)});
    out_.kept += "\"\"";
    in_ = In::kValue;
    return true;
  }

  void Undecodable() {
    out_.decodable = false;
    out_.staged.clear();
    file_.reset();
    std::string().swap(decoded_);
    in_ = In::kDrain;
  }

  const std::string& dir_;
  In in_ = In::kValue;
  bool escaped_ = false;  // in a kept string: the last byte was an escaping backslash
  std::vector<Frame> frames_;
  size_t deeper_ = 0;  // brackets open past the tracked ones
  std::string key_;    // the key being read
  StagedSubmit out_;
  std::string text_;  // the data being read, while short
  // The data going to its file: the escape a piece cut, the decoder, the
  // bytes decoded and not yet written, their digest and count.
  std::string escape_;
  std::shared_ptr<fsutil::UniqueFd> file_;
  encoding::Base64StdStream base64_;
  std::string decoded_;
  std::optional<cryptoutil::Sha256Stream> sha_;
  int64_t size_ = 0;
};

}  // namespace

Result<StagedSubmit> StageSubmitBody(const Request& req, ResponseWriter& w, size_t cap, const std::string& dir) {
  Scanner scan(dir);
  std::vector<char> buf(kStageBuffer);
  for (;;) {
    auto n = ReadBodyPiece(req, w, buf, cap);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    if (!scan.Feed(std::string_view(buf.data(), *n))) {
      w.CloseAfter();
      return Fail(Refuse("cannot stage request body", "", 500));
    }
  }
  return scan.Finish();
}

}  // namespace kivo::server
