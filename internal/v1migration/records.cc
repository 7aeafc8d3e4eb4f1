/*
 * Opens a part's bytes for reading, from memory or from a file, and turns the run's counters and
 * progress into JSON. Part::Open picks the reader by whether the path is empty. For a file, the
 * fstat result taken at open becomes the baseline that the reader compares with at the end.
 * Callers therefore have to read until they get 0 or an error, because bytes handed out before
 * that are not yet confirmed.
 */
#include "internal/v1migration/records.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "internal/v1migration/errors.h"
#include "internal/v1migration/primitives.h"

namespace kivo::v1migration {
namespace {

class MemoryReader final : public PartReader {
 public:
  explicit MemoryReader(std::span<const uint8_t> data) : data_(data) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    // pos_ never passes data_.size(), so the subtraction cannot wrap. With 5 bytes of data and a
    // 7-byte buffer, the first call gives 5 and the next gives 0.
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

bool SameTime(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Streams a part file through BLAKE3 and checks it at its end: the file
// must still have the size and time it had when opened, and the recorded
// hash (when there is one) must match what was read.
class CheckedFile final : public PartReader {
 public:
  // Takes ownership of fd, which the destructor closes; a copy would close it twice, so copying is
  // deleted.
  CheckedFile(int fd, const struct stat& st, std::string hash) : fd_(fd), st_(st), hash_(std::move(hash)) {}
  ~CheckedFile() override { ::close(fd_); }
  CheckedFile(const CheckedFile&) = delete;
  CheckedFile& operator=(const CheckedFile&) = delete;

  Result<size_t> Read(std::span<uint8_t> buf) override {
    ssize_t n;
    do {
      n = ::read(fd_, buf.data(), buf.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Fail(kErrContentMissing);
    if (n > 0) {
      digest_.Update(buf.first(size_t(n)));
      return size_t(n);
    }
    // An empty buffer also makes read return 0, so it must not count as the end. done_ keeps the
    // digest from being finished twice.
    if (!buf.empty() && !done_) {
      done_ = true;
      struct stat now {};
      // Asks the open descriptor, not the path, so the comparison concerns the very file that was
      // read.
      if (::fstat(fd_, &now) != 0 || now.st_size != st_.st_size || !SameTime(now, st_)) {
        return Fail(kErrContentMissing);
      }
      if (!hash_.empty() && !MatchesContentHash(hash_, digest_.Finish())) return Fail(kErrContentMissing);
    }
    return size_t(0);
  }

 private:
  int fd_;
  struct stat st_;
  std::string hash_;
  Blake3 digest_;
  bool done_ = false;
};

}  // namespace

Result<std::unique_ptr<PartReader>> Part::Open() const {
  // The reader keeps a view and no copy, so this Part must outlive it with its data unchanged.
  if (path.empty()) return std::unique_ptr<PartReader>(new MemoryReader(data.span()));
  // O_NOFOLLOW refuses a link in the last element; O_NONBLOCK keeps a named
  // pipe from blocking the open before fstat tells what it is.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return Fail(kErrContentMissing);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != size) {
    ::close(fd);
    return Fail(kErrContentMissing);
  }
  // The flag was needed only for the open; regular reads go on without it.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::unique_ptr<PartReader>(new CheckedFile(fd, st, hash));
}

nlohmann::ordered_json Report::ToJson() const {
  // ordered_json keeps insertion order, so the order of these assignments is the key order in the
  // output.
  nlohmann::ordered_json j;
  j["status"] = status;
  j["total"] = total;
  j["imported"] = imported;
  j["recoverable"] = recoverable;
  j["skipped"] = skipped;
  j["failed"] = failed;
  j["missing_parts"] = missing_parts;
  j["verified"] = verified;
  j["verification_failed"] = verification_failed;
  j["tags"] = tags;
  j["tag_failures"] = tag_failures;
  j["unsupported_tags"] = unsupported_tags;
  j["tag_mismatches"] = tag_mismatches;
  j["tags_repaired"] = tags_repaired;
  j["tag_repairs_skipped"] = tag_repairs_skipped;
  j["colors_imported"] = colors_imported;
  j["colors_preserved"] = colors_preserved;
  j["colors_missing"] = colors_missing;
  j["colors_verified"] = colors_verified;
  j["color_failures"] = color_failures;
  j["preferences_imported"] = preferences_imported;
  j["preference_failures"] = preference_failures;
  j["shortcuts_imported"] = shortcuts_imported;
  j["shortcuts_skipped"] = shortcuts_skipped;
  return j;
}

nlohmann::ordered_json Progress::ToJson() const {
  nlohmann::ordered_json j;
  j["stage"] = stage;
  j["processed"] = processed;
  j["total"] = total;
  return j;
}

}  // namespace kivo::v1migration
