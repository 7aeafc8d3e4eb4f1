/*
 * Fetches one transfer's payload from a sender into a stage directory inside the destination, then
 * renames its top-level entries into place. Run fixes the order: lock and open the destination,
 * read the manifest, adopt or create a stage, verify what an earlier pull left there, download the
 * rest, publish. The steps share state_, which records the digest of every verified chunk and is
 * saved once the bytes are flushed, so that an interrupted pull can continue. Small files arrive
 * many to a response, larger ones as chunks fetched by parallel threads. Those threads only return
 * results; the calling thread alone changes state_.
 */
#include "internal/landirect/pull.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <chrono>
#include <deque>
#include <filesystem>
#include <optional>
#include <thread>

#include "internal/base/mutex.h"
#include "internal/base/thread_name.h"
#include "internal/blake3/blake3.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/fsutil/confined_root.h"
#include "internal/landirect/collision_name.h"
#include "internal/landirect/errors.h"
#include "internal/landirect/file_writer.h"
#include "internal/landirect/resume_state.h"
#include "internal/landirect/stage_fs.h"
#include "internal/landirect/staging.h"

namespace kivo::landirect {
namespace {

using fsutil::UniqueFd;
using runtime::Context;

std::unexpected<Error> Invalid() { return Fail(kErrInvalidPayload); }
// Carries no cause. FetchChunk takes an error of this kind that has a cause for a disk failure, so
// a broken body must be reported in this plain form.
std::unexpected<Error> Unavailable() { return Fail(kErrPayloadUnavailable); }

// The id becomes part of a request path and of a state file's name, so hex digits alone keep
// slashes and dots out of both. Either case passes and is kept as written.
bool IsHex32(std::string_view s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

class Puller {
 public:
  // base_ is built from the member id_, since the parameter has been moved from by then; this
  // needs id_ to be declared before base_. `dest` is kept by reference and must outlive the
  // object.
  Puller(const Context& ctx, HTTPClient* client, std::string id, std::string token,
         std::function<void(int64_t)> notify, const Destination& dest)
      : ctx_(ctx), client_(client), id_(std::move(id)), token_(std::move(token)), notify_(std::move(notify)),
        dest_(dest), base_("/v1/transfers/" + id_) {}

  Result<std::vector<ReceivedRoot>> Run() {
    // Held until Run returns, so it also covers publishing.
    auto lock = DestinationLock::Take(dest_.directory);
    if (!lock) return Unavailable();
    // Later steps work relative to this descriptor, so they stay in the directory opened here even
    // if its path is renamed or replaced meanwhile.
    inbox_ = UniqueFd(::open(dest_.directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!inbox_) return Unavailable();
    // When the caller noted the directory's device and inode, another directory now found at the
    // same path is refused.
    if (dest_.identity) {
      struct stat st {};
      if (::fstat(inbox_.get(), &st) != 0 || st.st_dev != dest_.identity->dev || st.st_ino != dest_.identity->ino) {
        return Unavailable();
      }
    }
    if (auto st = CheckSpace(inbox_.get(), 0); !st) return Fail(st.error());
    if (auto st = ReadManifest(); !st) return Fail(st.error());
    if (auto st = OpenStage(); !st) return Fail(st.error());
    if (auto st = Resume(); !st) return Fail(st.error());
    // Asks only for what is still missing: with 10 GiB in total and 4 GiB verified by Resume, 6
    // GiB must fit.
    if (auto st = CheckSpace(inbox_.get(), dest_.total_bytes - state_.verified); !st) return Fail(st.error());
    if (auto st = Download(); !st) return Fail(st.error());
    return Publish();
  }

 private:
  // ---- requests ----

  HttpRequest Request(std::string method, std::string path, bool verified) {
    HttpRequest r;
    r.method = std::move(method);
    r.path = base_ + path;
    r.headers = {{"authorization", "Bearer " + token_}};
    // Sends the count frozen at the start of the wave or batch. Chunk threads build requests while
    // the calling thread raises state_.verified, so reading that field here would be a data race.
    if (verified) r.headers.emplace_back("x-kivo-verified-bytes", std::to_string(verified_at_start_));
    r.ctx = ctx_;
    return r;
  }

  // Hands back a response only for status 200. A cancelled context is reported as itself and not
  // as an unavailable sender, and a 409 counts as a changed source only when the error header says
  // so.
  Result<std::unique_ptr<HttpResponse>> Send(const HttpRequest& r) {
    auto resp = client_->Do(r);
    if (!resp) {
      if (ctx_.Done()) return Fail(*ctx_.Err());
      return Unavailable();
    }
    if ((*resp)->status() == 200) return resp;
    if ((*resp)->status() == 409 && HeaderValue((*resp)->headers(), "x-kivo-error") == "source_changed") {
      return Fail(kErrSourceChanged);
    }
    return Unavailable();
  }

  static Result<std::string> ReadBody(HttpResponse& r, size_t max) {
    std::string out;
    std::vector<uint8_t> buf(64 << 10);
    while (true) {
      auto n = r.Read(buf);
      if (!n) return Unavailable();
      if (*n == 0) return out;
      // Tested before appending, so the result stays within `max`; a body of exactly `max` bytes
      // passes.
      if (out.size() + *n > max) return Invalid();
      out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  }

  // ---- manifest ----

  Status ReadManifest() {
    int64_t cursor = 0;
    while (true) {
      auto resp = Send(Request("GET", "/manifest?cursor=" + std::to_string(cursor) + "&limit=1000", false));
      if (!resp) return Fail(resp.error());
      auto body = ReadBody(**resp, kPageBodyMax);
      if (!body) return Fail(body.error().Is(kErrPayloadUnavailable) ? body.error() : Error::Of(kErrInvalidPayload));
      auto page = DecodeManifestPage(*body);
      if (!page || page->entries.empty() || page->entries.size() > kPageMax) return Invalid();
      // An entry count of 0 means that the caller gave none, and then only the file and byte
      // totals are enforced.
      if (dest_.entry_count != 0 &&
          static_cast<int64_t>(entries_.size() + page->entries.size()) > dest_.entry_count) {
        return Invalid();
      }
      for (const auto& e : page->entries) {
        // Add needs a parent to be indexed already, so the sender must list a directory before its
        // contents. The totals are compared after each entry, which stops an oversized manifest
        // early: with 15 bytes announced, sizes 10 and 6 fail at the second file.
        if (!index_.Add(e) || index_.bytes() > dest_.total_bytes || index_.files() > dest_.file_count) return Invalid();
        entries_.push_back(e);
      }
      if (page->next_cursor == 0) {
        // The checks above only catch an excess; the last page must also bring the totals up to
        // exactly what was announced.
        if (index_.bytes() != dest_.total_bytes || index_.files() != dest_.file_count) return Invalid();
        if (dest_.entry_count != 0 && static_cast<int64_t>(entries_.size()) != dest_.entry_count) return Invalid();
        return Ok();
      }
      // The cursor must equal the number of entries read so far, for example 1000 after a full
      // first page. As empty pages are refused, each request moves forward and no page can repeat.
      if (page->next_cursor != static_cast<int64_t>(entries_.size())) return Invalid();
      cursor = page->next_cursor;
    }
  }

  // ---- stage ----

  Status Save() {
    // Every save moves the expiry forward, so a pull that keeps making progress does not age out.
    // Chunks named in state_ should already be flushed when this runs.
    state_.expires = ctx_.clock().Now() + kStateLifetime;
    return WriteResumeState(state_fd_.get(), state_);
  }

  Status OpenStage() {
    std::error_code ec;
    std::filesystem::create_directories(dest_.state_dir, ec);
    ::chmod(dest_.state_dir.c_str(), 0700);
    state_fd_ = UniqueFd(::open(dest_.state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!state_fd_) return Fail(DiskWriteError(Errno("resume state directory")));
    std::string key = ResumeKey(dest_.peer_id, entries_);
    std::string dir = CleanPath(dest_.directory);
    auto states = ReadResumeStates(dest_.state_dir);
    auto now = ctx_.clock().Now();
    const ResumeState* chosen = nullptr;
    UniqueFd chosen_fd;
    // A state saved under this transfer id but for other entries or another directory contradicts
    // the present request. All states are checked before one is chosen, so the refusal does not
    // depend on their order.
    for (const auto& s : states) {
      if (s.transfer_id == id_ && (s.key != key || s.directory != dir)) return Invalid();
    }
    for (const auto& s : states) {
      if (s.key != key || s.directory != dir || s.peer_id != dest_.peer_id || s.expires < now) continue;
      // Prefers the state with the most verified bytes, the earlier one on a tie: of 10, 30 and 30
      // the second wins. `chosen` changes only after the stage has been opened, so a state whose
      // stage is gone does not displace a usable one.
      if (chosen != nullptr && s.verified <= chosen->verified) continue;
      UniqueFd fd = OpenOwnedStage(inbox_.get(), s.stage);
      if (!fd) continue;
      chosen = &s;
      chosen_fd = std::move(fd);
    }
    bool created = false;
    if (chosen != nullptr) {
      state_ = *chosen;
      stage_ = std::move(chosen_fd);
    } else {
      // The name begins with the prefix that the manifest index refuses for top-level names, so no
      // payload entry can claim it.
      std::string name = ".kivo-lan-" + cryptoutil::RandHex(16) + ".kivopart";
      if (::mkdirat(inbox_.get(), name.c_str(), 0700) != 0) return Fail(DiskWriteError(Errno("stage")));
      created = true;
      stage_ = UniqueFd(::openat(inbox_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!stage_) return Unavailable();
      // The marker holds the stage's own name and lies beside "data", not in it, so a payload file
      // called ".owner" cannot overwrite it.
      int m = ::openat(stage_.get(), ".owner", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      bool ok = m >= 0 && ::write(m, name.data(), name.size()) == static_cast<ssize_t>(name.size());
      // Saved at once, because close may change errno.
      int err = errno;
      if (m >= 0) ::close(m);
      if (ok && ::mkdirat(stage_.get(), "data", 0700) != 0) {
        ok = false;
        err = errno;
      }
      if (!ok) {
        stage_ = {};
        RemoveTree(inbox_.get(), name);
        return Fail(DiskWriteError(fsutil::ErrnoError("stage", err)));
      }
      state_ = ResumeState{};
      state_.key = key;
      state_.directory = dir;
      state_.peer_id = dest_.peer_id;
      state_.total = dest_.total_bytes;
      state_.stage = name;
    }
    // An adopted state may belong to an earlier transfer id, and so to another state file. That
    // file is removed only after the new one has been saved, so a crash in between leaves two
    // records of the stage and not none.
    std::string previous = state_.transfer_id;
    state_.transfer_id = id_;
    tree_ = UniqueFd(::openat(stage_.get(), "data", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Removes only a stage created by this call; an adopted one holds data that a later attempt
    // can still use.
    auto undo = [&] {
      stage_ = {};
      if (created) RemoveTree(inbox_.get(), state_.stage);
    };
    if (!tree_) {
      undo();
      return Unavailable();
    }
    if (auto st = Save(); !st) {
      undo();
      return st;
    }
    if (!previous.empty() && previous != id_) ::unlinkat(state_fd_.get(), (previous + ".json").c_str(), 0);
    return Ok();
  }

  // Opens without truncating, so ranges verified earlier survive, and sets the full length at
  // once. Chunks can then be written at their offsets in any order.
  Result<UniqueFd> OpenStageFile(const Entry& e) {
    UniqueFd fd(OpenBeneath(tree_.get(), e.path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600));
    if (!fd) return Fail(DiskWriteError(Errno("stage file")));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Unavailable();
    if (st.st_size != e.size && ::ftruncate(fd.get(), e.size) != 0) return Fail(DiskWriteError(Errno("stage file")));
    return fd;
  }

  // ---- resume ----

  void Notify() {
    if (notify_) notify_(state_.verified);
  }

  Status Resume() {
    // The saved count is dropped and rebuilt below from the chunks whose bytes still match their
    // digests.
    state_.verified = 0;
    for (const auto& e : entries_) {
      // Directories come first, empty ones included: files moved in by TakePriorFiles and files
      // opened later need their parents.
      if (e.directory && !MkdirAllBeneath(tree_.get(), e.path)) return Fail(DiskWriteError(Errno("stage directory")));
    }
    if (auto st = TakePriorFiles(); !st) return st;
    std::vector<uint8_t> buf(kCopyBuffer);
    for (const auto& e : entries_) {
      if (e.directory) continue;
      auto it = state_.files.find(e.path);
      if (it == state_.files.end() || it->second.chunks.empty()) continue;
      FileCheckpoint& cp = it->second;
      UniqueFd fd(OpenBeneath(tree_.get(), e.path, O_RDONLY | O_NOFOLLOW, 0));
      if (!fd) {
        // Without its staged file a checkpoint proves nothing, so all of its chunks will be
        // fetched again.
        cp.chunks.clear();
        continue;
      }
      for (auto c = cp.chunks.begin(); c != cp.chunks.end();) {
        int64_t i = c->first;
        // The range test stands before ChunkLength is used with a saved index. A 9 MiB file has
        // chunks 0 to 2, so a saved chunk 3 is dropped.
        bool keep = i >= 0 && i < ChunkCount(e.size) && cp.size == e.size && cp.mtime_ns == e.mtime_ns;
        if (keep) keep = HashRange(fd.get(), i * kChunkSize, ChunkLength(e.size, i), buf) == c->second;
        // The local hash shows only that the stage still holds what was recorded. A chunk recorded
        // under another transfer id must also match the sender's present digest, because equal
        // path, size and mtime do not prove equal content.
        if (keep && cp.transfer_id != id_) {
          auto theirs = SenderDigest(e, i);
          if (!theirs) return Fail(theirs.error());
          keep = *theirs == c->second;
        }
        if (keep) {
          state_.verified += ChunkLength(e.size, i);
          ++c;
        } else {
          c = cp.chunks.erase(c);
        }
      }
      // The remaining chunks are now confirmed for this transfer, so a later resume under the same
      // id can skip the sender's digests.
      cp.transfer_id = id_;
    }
    if (state_.verified > 0) Notify();
    return Save();
  }

  // Staged files of other current stages of the same sender and directory
  // (another payload that shares files with this one) move into this stage
  // with their checkpoints, so they are not fetched again; the donor's
  // state shrinks by what it gave. The resume verifies them like its own.
  Status TakePriorFiles() {
    // Files for which this stage has no verified chunk yet; only these are worth taking from
    // another stage.
    std::set<std::string> wanted;
    for (const auto& e : entries_) {
      auto it = state_.files.find(e.path);
      if (!e.directory && (it == state_.files.end() || it->second.chunks.empty())) wanted.insert(e.path);
    }
    auto now = ctx_.clock().Now();
    // Each state is a copy, since it is edited below before being written back.
    for (auto other : ReadResumeStates(dest_.state_dir)) {
      if (wanted.empty()) break;
      if (other.transfer_id == id_ || other.stage == state_.stage || other.directory != state_.directory ||
          other.peer_id != state_.peer_id || other.expires < now) {
        continue;
      }
      UniqueFd stage = OpenOwnedStage(inbox_.get(), other.stage);
      if (!stage) continue;
      UniqueFd tree(::openat(stage.get(), "data", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!tree) continue;
      bool took = false;
      for (const auto& e : entries_) {
        if (e.directory || !wanted.contains(e.path)) continue;
        auto it = other.files.find(e.path);
        if (it == other.files.end() || it->second.chunks.empty() || it->second.size != e.size ||
            it->second.mtime_ns != e.mtime_ns) {
          continue;
        }
        struct stat st {};
        if (::fstatat(tree.get(), e.path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        // Refuses to replace, so a file already staged here stays and the donor keeps its own.
        if (!RenameNoReplace(tree.get(), e.path, tree_.get(), e.path)) continue;
        for (const auto& [i, d] : it->second.chunks) {
          // Only indexes that exist in the file are subtracted, and the donor's count stops at 0.
          if (i >= 0 && i < ChunkCount(e.size)) other.verified = std::max<int64_t>(0, other.verified - ChunkLength(e.size, i));
        }
        state_.files[e.path] = std::move(it->second);
        other.files.erase(it);
        wanted.erase(e.path);
        took = true;
      }
      if (took) {
        // The receiving state is saved before the donor's. A crash between the two leaves the file
        // named in both, and the donor's next resume drops it on finding it gone; in the reverse
        // order neither would name it.
        if (auto st = Save(); !st) return st;
        if (auto st = WriteResumeState(state_fd_.get(), other); !st) return st;
      }
    }
    return Ok();
  }

  static std::string HashRange(int fd, int64_t off, int64_t len, std::vector<uint8_t>& buf) {
    blake3::Hasher h;
    while (len > 0) {
      size_t want = static_cast<size_t>(std::min<int64_t>(len, static_cast<int64_t>(buf.size())));
      ssize_t n = ::pread(fd, buf.data(), want, off);
      // A read error or an early end of file yields no digest, so Resume discards the chunk. Short
      // reads just go round the loop again.
      if (n <= 0) return {};
      h.Update(std::span(buf.data(), static_cast<size_t>(n)));
      off += n;
      len -= n;
    }
    return blake3::Hex(h.Finalize());
  }

  Result<std::string> SenderDigest(const Entry& e, int64_t i) {
    auto resp = Send(Request("HEAD", "/files/" + std::to_string(e.id) + "/chunks/" + std::to_string(i), false));
    if (!resp) return Fail(resp.error());
    std::string d = HeaderValue((*resp)->headers(), "x-chunk-blake3");
    auto raw = encoding::HexDecode(d);
    if (!raw || raw->size() != 32) return Invalid();
    // Returned as the text received, after checking that it is 32 bytes of hex. Resume compares it
    // as text, so a difference in letter case counts as a mismatch and costs a new download.
    return d;
  }

  // ---- download ----

  Status Download() {
    // Pointers into entries_, which stays unchanged once the manifest has been read.
    std::vector<const Entry*> batch;
    int64_t batch_bytes = 0;
    for (const auto& e : entries_) {
      if (e.directory) continue;
      if (e.size > kSmallFileMax) {
        if (auto st = LargeFile(e); !st) return st;
        continue;
      }
      // A file of this size has only chunk 0, so a record of it means the file is complete.
      auto it = state_.files.find(e.path);
      if (it != state_.files.end() && it->second.chunks.contains(0)) continue;
      // Sends the batch before it would pass a limit: four files of 4 MiB fill the 16 MiB, and a
      // fifth starts the next batch. A single file here is at most 4 MiB, so the batch sent is not
      // empty.
      if (batch.size() == kBatchMaxFiles || batch_bytes + e.size > kBatchMaxBytes) {
        if (auto st = Batch(batch); !st) return st;
        batch.clear();
        batch_bytes = 0;
      }
      batch.push_back(&e);
      batch_bytes += e.size;
    }
    if (!batch.empty()) return Batch(batch);
    return Ok();
  }

  // Changes memory only; the caller saves after flushing. The first chunk fixes the size, mtime
  // and transfer id that a later Resume compares, and further chunks only add their digests.
  void Record(const Entry& e, int64_t index, const std::string& digest) {
    auto [it, fresh] = state_.files.try_emplace(e.path);
    if (fresh) {
      it->second.size = e.size;
      it->second.mtime_ns = e.mtime_ns;
      it->second.transfer_id = id_;
    }
    it->second.chunks[index] = digest;
    state_.verified += ChunkLength(e.size, index);
    Notify();
  }

  static void StartWriteBack(FileWriter& writer, const Entry& e, const std::vector<int64_t>& wave) {
    if (wave.empty()) return;
    // Covers the span from the first to the last chunk, including chunks skipped between them. A
    // wave of 2 and 5, with 5 a full chunk, starts at 8 MiB and is 16 MiB long.
    const int64_t from = wave.front() * kChunkSize;
    const int64_t to = wave.back() * kChunkSize + ChunkLength(e.size, wave.back());
    writer.StartWriteBack(from, to - from);
  }

  Status Checkpoint(int fd) {
    // The flush precedes the save, so after a crash the state does not name chunks whose bytes may
    // be lost. If the flush fails, nothing is saved.
    if (::fdatasync(fd) != 0) return Fail(DiskWriteError(Errno("flush")));
    return Save();
  }

  Status LargeFile(const Entry& e) {
    auto fd = OpenStageFile(e);
    if (!fd) return Fail(fd.error());
    const FileCheckpoint* cp = nullptr;
    if (auto it = state_.files.find(e.path); it != state_.files.end()) cp = &it->second;
    FileWriter writer(fd->get());
    std::vector<int64_t> wave;
    int since = 0;
    for (int64_t i = 0; i < ChunkCount(e.size); i++) {
      if (cp != nullptr && cp->chunks.contains(i)) continue;
      wave.push_back(i);
      if (wave.size() < kWaveChunks) continue;
      auto st = Wave(e, fd->get(), writer, wave);
      // Start writing the wave back now, while the next one downloads, so
      // the checkpoint's flush finds little left to write.
      if (st) StartWriteBack(writer, e, wave);
      wave.clear();
      // A failed wave may still have delivered some chunks, so they are checkpointed before
      // leaving. An error from the checkpoint itself takes precedence over the wave's.
      if (!st) {
        auto c = Checkpoint(fd->get());
        return c ? st : c;
      }
      since += static_cast<int>(kWaveChunks);
      if (since >= kCheckpointChunks) {
        if (auto c = Checkpoint(fd->get()); !c) return c;
        since = 0;
      }
      if (cp == nullptr) cp = &state_.files[e.path];
    }
    // The last wave may be short or empty. The checkpoint runs either way, as full waves since the
    // previous one may not have been saved.
    Status last = Ok();
    if (!wave.empty()) last = Wave(e, fd->get(), writer, wave);
    if (auto c = Checkpoint(fd->get()); !c) return c;
    return last;
  }

  struct ChunkResult {
    std::string digest;
    int64_t index = 0;
    Status err;
  };

  // Runs one thread per chunk while the calling thread collects and records the results. Chunks
  // that arrive intact are recorded even when others fail.
  Status Wave(const Entry& e, int fd, FileWriter& writer, const std::vector<int64_t>& indexes) {
    int64_t need = 0;
    for (int64_t i : indexes) need += ChunkLength(e.size, i);
    if (auto st = CheckSpace(inbox_.get(), need); !st) return st;
    // Must be set before the threads start, as they read it without a lock.
    verified_at_start_ = state_.verified;
    base::Mutex mu;
    base::CondVar cv;
    std::vector<ChunkResult> results;
    std::vector<std::thread> tasks;
    for (int64_t i : indexes) {
      tasks.emplace_back([&, i] {
        base::NameThread("lan-pull");
        auto r = FetchChunk(e, fd, writer, i);
        // Only a digest mismatch is tried again, and only once; other failures go straight to the
        // wave's result.
        if (!r && r.error().Is(kErrChecksumMismatch)) r = FetchChunk(e, fd, writer, i);
        ChunkResult res;
        res.index = i;
        if (r) {
          res.digest = *r;
        } else {
          res.err = Fail(r.error());
        }
        base::MutexLock l(mu);
        results.push_back(std::move(res));
        cv.SignalAll();
      });
    }
    Status kept = Ok();
    size_t taken = 0;
    // Each thread adds exactly one result, successful or not, so this loop ends. Results come in
    // order of completion, which is why they carry their index.
    while (taken < indexes.size()) {
      ChunkResult r;
      {
        base::MutexLock l(mu);
        while (results.size() <= taken) cv.Wait(mu);
        // Copied under the lock, because a later push_back may move the vector's elements.
        // Recording happens after the lock is released, so the progress callback does not hold up
        // the other threads.
        r = results[taken++];
      }
      if (r.err) {
        Record(e, r.index, r.digest);
      } else if (kept || r.err.error().Is(kErrSourceChanged)) {
        // The first error is kept, but a changed source replaces it: an unavailable chunk followed
        // by a changed one reports the change.
        kept = r.err;
      }
    }
    // The threads refer to locals of this function, so all must have ended before it returns.
    for (auto& t : tasks) t.join();
    return kept;
  }

  // Body bytes into the stage file at `offset` and the hasher.
  // The body is read in whatever pieces the transport holds (no more than
  // `max` in all), so its bytes need not be copied on their way; with a
  // writer the pieces are written by it, and the copy ends once they are.
  Result<int64_t> CopyInto(HttpResponse& r, int fd, int64_t offset, int64_t max, blake3::Hasher& h,
                           std::string& buf, FileWriter* writer = nullptr) {
    FileWriter::Ticket ticket;
    // Wrapped in a lambda so that every way out of the loop still passes the Wait below; queued
    // pieces must be finished before the caller goes on.
    auto copied = [&]() -> Result<int64_t> {
      int64_t done = 0;
      while (done < max) {
        auto n = r.ReadSome(buf, static_cast<size_t>(max - done));
        if (!n) return Unavailable();
        // An early end is no error here. The callers compare the returned count with the length
        // they expect.
        if (*n == 0) break;
        // Hashes before Put, which is handed the buffer itself; from there on only *n is used for
        // the length.
        h.Update(std::span(reinterpret_cast<const uint8_t*>(buf.data()), *n));
        if (writer != nullptr) {
          if (!writer->Put(offset + done, buf, ticket)) break;  // Wait below tells why
        } else {
          size_t off = 0;
          while (off < *n) {
            // pwrite may take fewer bytes than asked, so the loop goes on from where it stopped.
            ssize_t w = ::pwrite(fd, buf.data() + off, *n - off, offset + done + static_cast<int64_t>(off));
            if (w < 0) return Fail(DiskWriteError(Errno("write")));
            off += static_cast<size_t>(w);
          }
        }
        done += static_cast<int64_t>(*n);
      }
      return done;
    }();
    if (writer == nullptr) return copied;
    // A disk failure outweighs a broken body: it is what the caller stops for.
    if (auto err = writer->Wait(ticket)) return Fail(*err);
    return copied;
  }

  // Downloads and verifies one chunk on a wave thread. It touches neither state_ nor the callback;
  // the digest goes back to Wave, which records it.
  Result<std::string> FetchChunk(const Entry& e, int fd, FileWriter& writer, int64_t i) {
    auto resp = Send(Request("GET", "/files/" + std::to_string(e.id) + "/chunks/" + std::to_string(i), true));
    if (!resp) return Fail(resp.error());
    int64_t want = ChunkLength(e.size, i);
    std::string buf = writer.Spare();
    blake3::Hasher h;
    auto got = CopyInto(**resp, fd, i * kChunkSize, want, h, buf, &writer);
    writer.Recycle(std::move(buf));
    // Disk failures return at once. A merely broken body continues, because the sender's headers
    // or trailers may explain it as a changed source.
    if (!got && !got.error().Is(kErrPayloadUnavailable)) return Fail(got.error());
    if (!got && got.error().Cause() != nullptr) return Fail(got.error());  // a disk failure
    uint8_t extra = 0;
    bool more = false;
    if (got) {
      // Reads one byte past the chunk, to detect an overlong body and to reach its end, after
      // which the trailers arrive.
      auto n = (*resp)->Read(std::span(&extra, 1));
      more = !n || *n != 0;
      if (!n) got = Unavailable();
    }
    std::string err = HeaderValue((*resp)->trailers(), "x-kivo-error");
    if (err.empty()) err = HeaderValue((*resp)->headers(), "x-kivo-error");
    if (err == "source_changed") return Fail(kErrSourceChanged);
    // The order decides the error: a changed source comes first, then a short body, then surplus
    // bytes, and the digest is compared only for a body of exactly the right length.
    if (!got || *got < want) return Unavailable();
    if (more) return Invalid();
    std::string digest = blake3::Hex(h.Finalize());
    if (digest != HeaderValue((*resp)->trailers(), "x-chunk-blake3")) return Fail(kErrChecksumMismatch);
    return digest;
  }

  Status Batch(const std::vector<const Entry*>& files) {
    int64_t need = 0;
    std::vector<uint32_t> ids;
    // The response must bring its records in this same order, as each is matched against the next
    // file in the list.
    for (const Entry* e : files) {
      need += e->size;
      ids.push_back(e->id);
    }
    if (auto st = CheckSpace(inbox_.get(), need); !st) return st;
    verified_at_start_ = state_.verified;
    HttpRequest r = Request("POST", "/batch", true);
    r.headers.emplace_back("content-type", "application/json");
    r.body = EncodeBatchRequest(ids);
    auto resp = Send(r);
    if (!resp) {
      // Nothing was written, but the save still renews the expiry. If it fails, its error is the
      // one returned.
      auto saved = Save();
      return saved ? Fail(resp.error()) : saved;
    }
    Status result = Ok();
    std::string buf;
    size_t read = 0;
    // Keeps the finished files open until FlushAll has flushed and closed them.
    std::vector<UniqueFd> written;
    for (const Entry* e : files) {
      auto d = BatchRecord(**resp, *e, buf, written);
      if (!d) {
        result = Fail(d.error());
        break;
      }
      Record(*e, 0, *d);
      read++;
    }
    // After the last record the body must end. This read is skipped after a failure, when the
    // position in the stream no longer has a meaning.
    if (result && read == files.size()) {
      uint8_t extra;
      auto n = (*resp)->Read(std::span(&extra, 1));
      if (!n) {
        result = Unavailable();
      } else if (*n != 0) {
        result = Invalid();
      }
    }
    // A sender that stops midway leaves a short body, which looks like an unavailable payload; the
    // trailer names the real cause and so overrides it.
    if (HeaderValue((*resp)->trailers(), "x-kivo-error") == "source_changed") result = Fail(kErrSourceChanged);
    // The state names these files verified only once they are on disk.
    if (auto st = FlushAll(written); !st) return st;
    if (auto st = Save(); !st) return st;
    return result;
  }

  // Flushes the batch's files together: flushes issued at once share the
  // file system's journal commits, where one after another each waits for
  // a commit of its own.
  static Status FlushAll(std::vector<UniqueFd>& fds) {
    if (fds.empty()) return Ok();
    constexpr size_t kFlushers = 8;
    std::atomic<size_t> next{0};
    std::atomic<int> failed{0};
    auto work = [&] {
      // The shared counter gives each file to exactly one worker. A failed flush does not stop the
      // remaining ones.
      for (size_t i = next++; i < fds.size(); i = next++) {
        if (::fdatasync(fds[i].get()) != 0 && failed.load() == 0) failed = errno;
      }
    };
    std::vector<std::thread> flushers;
    // Counts from 1 because the calling thread works too: 3 files start 2 threads, 100 files start
    // 7.
    for (size_t t = 1; t < std::min(kFlushers, fds.size()); ++t) flushers.emplace_back(work);
    work();
    for (auto& t : flushers) t.join();
    fds.clear();
    if (failed.load() != 0) return Fail(DiskWriteError(fsutil::ErrnoError("flush", failed.load())));
    return Ok();
  }

  static Status ReadExact(HttpResponse& r, std::span<uint8_t> out) {
    while (!out.empty()) {
      auto n = r.Read(out);
      if (!n || *n == 0) return Unavailable();
      out = out.subspan(*n);
    }
    return Ok();
  }

  // One record into its stage file; the file's flush is started and left
  // to FlushAll with the rest of the batch.
  Result<std::string> BatchRecord(HttpResponse& r, const Entry& e, std::string& buf,
                                  std::vector<UniqueFd>& written) {
    // A record is a 13-byte head, the file's bytes and a raw 32-byte digest.
    std::array<uint8_t, kBatchHeadLen> head{};
    if (!ReadExact(r, head)) return Unavailable();
    BatchHead h = DecodeBatchHead(head);
    if (h.id != e.id) return Invalid();
    // Tested before the size, so a changed file is reported as such whatever size its head gives.
    if (h.status == 1) return Fail(kErrSourceChanged);
    if (h.status != 0 || h.size != static_cast<uint64_t>(e.size)) return Invalid();
    auto fd = OpenStageFile(e);
    if (!fd) return Fail(fd.error());
    blake3::Hasher hasher;
    auto got = CopyInto(r, fd->get(), 0, e.size, hasher, buf);
    if (!got) return Fail(got.error());
    std::array<uint8_t, 32> digest{};
    // The digest is read only after a complete body; otherwise file bytes and digest bytes could
    // not be told apart.
    if (*got < e.size || !ReadExact(r, digest)) return Unavailable();
    if (digest != hasher.Finalize()) return Fail(kErrChecksumMismatch);
    (void)::sync_file_range(fd->get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    written.push_back(std::move(*fd));
    // The state holds digests as hex text, the form in which Resume compares them.
    return encoding::HexEncode(digest);
  }

  // ---- publish ----

  struct Published {
    ReceivedRoot root;
    // Taken before the rename, which keeps device and inode, so Rollback can recognise the object
    // later.
    struct stat info;
  };

  // Moves published entries back into the stage under their original names, so a later pull can
  // resume from it. A name that now belongs to another object is left alone, and a move that fails
  // is skipped.
  void Rollback(const std::vector<Published>& done) {
    for (const auto& p : done) {
      std::string name = p.root.path.substr(p.root.path.rfind('/') + 1);
      struct stat st {};
      if (::fstatat(inbox_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (st.st_dev != p.info.st_dev || st.st_ino != p.info.st_ino) continue;
      (void)RenameNoReplace(inbox_.get(), name, tree_.get(), p.root.name);
    }
  }

  Result<std::vector<ReceivedRoot>> Publish() {
    std::vector<Published> done;
    for (const auto& e : entries_) {
      // Only top-level entries are renamed; a directory takes its whole content along.
      if (!e.Root()) continue;
      struct stat info {};
      if (::fstatat(tree_.get(), e.path.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        Rollback(done);
        return Unavailable();
      }
      std::string candidate = e.path;
      for (int n = 1;; n++) {
        if (ctx_.Done()) {
          Rollback(done);
          return Fail(*ctx_.Err());
        }
        // Asked again before every attempt, including those after a name collision, so the caller
        // can still stop between two renames.
        if (dest_.before_publish) {
          if (auto st = dest_.before_publish(); !st) {
            Rollback(done);
            return Fail(st.error());
          }
        }
        // An existing entry is not overwritten: EEXIST leads to another name, and any other error
        // undoes the entries already published.
        auto mv = RenameNoReplace(tree_.get(), e.path, inbox_.get(), candidate);
        if (mv) break;
        if (!mv.error().Is(fsutil::ErrnoKind(EEXIST))) {
          Rollback(done);
          return Fail(DiskWriteError(mv.error()));
        }
        // Derived from the original name and the attempt number, not from the previous candidate,
        // so suffixes do not pile up.
        candidate = CollisionName(e.path, n);
      }
      done.push_back({{state_.directory + "/" + candidate, e.path, e.directory}, info});
    }
    // The stage is finished: its directory, then its state file.
    tree_ = {};
    stage_ = {};
    // The state file goes only if the stage could be removed; otherwise it stays as the record
    // that names the leftover directory.
    if (RemoveTree(inbox_.get(), state_.stage)) ::unlinkat(state_fd_.get(), (id_ + ".json").c_str(), 0);
    std::vector<ReceivedRoot> out;
    for (auto& p : done) out.push_back(std::move(p.root));
    return out;
  }

  Context ctx_;
  // Borrowed, and used by several chunk threads at once, so it must allow concurrent requests.
  HTTPClient* client_;
  std::string id_, token_;
  std::function<void(int64_t)> notify_;
  const Destination& dest_;
  std::string base_;
  ManifestIndex index_;
  std::vector<Entry> entries_;
  UniqueFd inbox_, state_fd_, stage_, tree_;
  ResumeState state_;
  int64_t verified_at_start_ = 0;
};

}  // namespace

Status ValidDestination(const Destination& dest) {
  // Files are counted among the entries, so a given entry count cannot be below the file count; 0
  // stands for not given.
  if (dest.peer_id.empty() || !dest.directory.starts_with('/') || !dest.state_dir.starts_with('/') ||
      dest.total_bytes < 0 || dest.file_count < 0 || dest.entry_count < 0 ||
      (dest.entry_count != 0 && dest.entry_count < dest.file_count)) {
    return Invalid();
  }
  return Ok();
}

Result<std::vector<ReceivedRoot>> Pull(const Context& ctx, HTTPClient* client, std::string_view transfer_id,
                                       std::string_view token, std::function<void(int64_t)> notify,
                                       const Destination& dest) {
  if (auto st = ValidDestination(dest); !st) return Fail(st.error());
  // Arguments are refused before the destination is locked or any request is sent.
  if (!IsHex32(transfer_id) || token.empty() || client == nullptr) return Invalid();
  Puller p(ctx, client, std::string(transfer_id), std::string(token), std::move(notify), dest);
  return p.Run();
}

}  // namespace kivo::landirect
