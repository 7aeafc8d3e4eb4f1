/*
 * Records each successful write to the wrapped board and decides later whether the clipboard still
 * holds it. Both write methods end in WriteWithCopyID, the one place where serial, mark,
 * generation and fingerprint change, together and under mu_. An apply notes the serial, runs the
 * caller's operation, which has to write back through this object, and then judges the result by
 * how far the serial moved. Optional abilities of the wrapped board are found by dynamic_cast or
 * by the package's free functions.
 */
#include "internal/clipboardintegration/tracked.h"

#include <algorithm>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/localapi/errors.h"

namespace kivo::clipboardintegration {

std::string ClipboardMark(const clip::Snapshot& s) {
  if (s.Empty()) return "";
  std::string fed = s.Hash();
  std::vector<std::string> paths;
  paths.reserve(s.files.size());
  for (const clip::File& f : s.files) paths.push_back(f.path);
  // Sorting makes the mark independent of the order in which the files are listed.
  std::sort(paths.begin(), paths.end());
  // Length-prefixed, so no two path lists feed the same bytes.
  for (const std::string& p : paths) fed += std::to_string(p.size()) + ":" + p;
  // For the paths "/bc" and "/a" the hashed text is the content hash followed by "2:/a3:/bc".
  return cryptoutil::Sha256Hex(fed);
}

// RandHex counts bytes, so 16 gives the 32 digits.
std::string NewCopyID() { return "quick-" + cryptoutil::RandHex(16); }

// Takes the same route as a write with a copy id, so it is counted and ends the match of the mark
// before it.
Status TrackedBoard::Write(const clip::Snapshot& s) {
  WriteOutcome out = WriteWithCopyID(s, "");
  if (out.err) return Fail(*out.err);
  return Ok();
}

WriteOutcome TrackedBoard::WriteWithCopyID(const clip::Snapshot& s, const std::string& copy_id) {
  WriteOutcome out = WriteBoard(board_, copy_id, s);
  // A failed write leaves before the record is touched: the previous mark stays in place and no
  // serial is used up.
  if (out.err) return out;
  // A mark returned by the write belongs to that very write, so it is preferred; the board is
  // asked for its generation only when there is none. Both values are worked out before mu_ is
  // taken.
  const std::string generation = out.mark.empty() ? ClipboardGeneration() : out.mark;
  const std::string fingerprint = ClipboardMark(s);
  base::MutexLock l(mu_);
  ++serial_;
  generation_ = generation;
  fingerprint_ = fingerprint;
  // An empty snapshot has no fingerprint and so gets an empty mark: the write is counted, but
  // Apply cannot return it and Matches turns it down.
  mark_ = fingerprint.empty() ? "" : std::to_string(serial_) + ":" + fingerprint;
  return out;
}

bool TrackedBoard::HasCopyID() {
  auto* c = dynamic_cast<CopyIDBoard*>(&board_);
  return c != nullptr && c->HasCopyID();
}

// The qualified name reaches the free function; unqualified, the lookup would stop at this member.
Result<CaptureRead> TrackedBoard::ReadForCapture() { return clipboardintegration::ReadForCapture(board_); }

std::string TrackedBoard::ClipboardGeneration() {
  auto* g = dynamic_cast<GenerationBoard*>(&board_);
  return g != nullptr ? g->ClipboardGeneration() : "";
}

void TrackedBoard::ClipboardChanges(const runtime::Context& ctx, std::function<void()> changed,
                                    std::function<void()> closed) {
  if (auto* c = dynamic_cast<ChangesBoard*>(&board_)) {
    c->ClipboardChanges(ctx, std::move(changed), std::move(closed));
    return;
  }
  // No change signal: watching is over before it began.
  if (closed) closed();
}

std::vector<uint8_t> TrackedBoard::ReadFileImage(const std::string& copy_id) {
  auto* f = dynamic_cast<FileImageBoard*>(&board_);
  return f != nullptr ? f->ReadFileImage(copy_id) : std::vector<uint8_t>{};
}

bool TrackedBoard::SupportsOriginalImages() { return clipboardintegration::SupportsOriginalImages(board_); }
bool TrackedBoard::SupportsOriginalImageRead() { return clipboardintegration::SupportsOriginalImageRead(board_); }

Result<std::string> TrackedBoard::Apply(const runtime::Context& ctx, const std::string& history_id, bool plain,
                                        const ApplyOp& restore, const ApplyOp& plain_apply) {
  return applyWithOptions(ctx, history_id, plain, false, restore, plain_apply, nullptr);
}

Result<std::string> TrackedBoard::ApplyLocalOnly(const runtime::Context& ctx, const std::string& history_id,
                                                 bool plain, const ApplyOp& plain_apply,
                                                 const LocalUseOp& local_use) {
  return applyWithOptions(ctx, history_id, plain, true, nullptr, plain_apply, local_use);
}

Result<std::string> TrackedBoard::applyWithOptions(const runtime::Context& ctx, const std::string& history_id,
                                                   bool plain, bool local_only, const ApplyOp& restore,
                                                   const ApplyOp& plain_apply, const LocalUseOp& local_use) {
  if (plain && local_only) {
    return Fail(api::MakeRefusal("local_only cannot be combined with plain", "invalid_argument", 400));
  }
  // The lock is dropped before the operation runs, because that operation writes through this
  // object and WriteWithCopyID takes mu_ itself.
  uint64_t before = 0;
  {
    base::MutexLock l(mu_);
    before = serial_;
  }
  const std::string copy_id = NewCopyID();
  if (local_only) {
    if (!local_use) return Fail(kErrClipboardChanged);
    if (auto st = local_use(ctx, history_id); !st) return Fail(st.error());
  } else if (plain) {
    if (!plain_apply) return Fail(kErrNoPlainText);
    if (auto st = plain_apply(ctx, copy_id, history_id); !st) {
      if (api::ReasonOf(st.error()) == "plain") return Fail(kErrNoPlainText);
      return Fail(st.error());
    }
  } else {
    if (!restore) return Fail(kErrClipboardChanged);
    if (auto st = restore(ctx, copy_id, history_id); !st) return Fail(st.error());
  }
  base::MutexLock l(mu_);
  // With `before` at 4 the serial must now be 5. Still 4 means that nothing was written; 6 means
  // that a second write came in, and mark_ would name that later one.
  if (serial_ == before + 1 && !mark_.empty()) return mark_;
  return Fail(kErrClipboardChanged);
}

bool TrackedBoard::Matches(const std::string& mark) {
  if (mark.empty()) return false;
  base::MutexLock l(mu_);
  if (mark != mark_) return false;
  // With no generation to compare, the content itself is read back and hashed again.
  if (generation_.empty()) {
    auto read = clipboardintegration::ReadForCapture(board_);
    if (!read) return false;
    // The snapshot serves only the comparison, so its original images are given up here, ahead of
    // both outcomes.
    read->snapshot.ReleaseOriginalImages();
    // A capture marker rules out a match even when the content hashes the same.
    return read->marker.empty() && ClipboardMark(read->snapshot) == fingerprint_;
  }
  if (ClipboardGeneration() != generation_) return false;
  return ClipboardGeneration() == generation_;
}

}  // namespace kivo::clipboardintegration
