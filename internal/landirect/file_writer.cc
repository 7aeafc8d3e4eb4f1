/*
 * Writes pieces of data to one file descriptor on a background thread, so callers queue bytes and
 * carry on. Put hands a buffer over and counts it in the caller's ticket; Run writes it at its
 * offset, and Wait blocks until that count is zero. Emptied buffers circulate through a spare list
 * under the same mutex.
 */
#include "internal/landirect/file_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include "internal/landirect/stage_fs.h"
#include "internal/landirect/staging.h"
#include "internal/base/thread_name.h"

namespace kivo::landirect {

FileWriter::FileWriter(int fd) : fd_(fd), thread_([this] {
      base::NameThread("lan-file-write");
      Run();
    }) {}

FileWriter::~FileWriter() {
  {
    base::MutexLock l(mu_);
    closing_ = true;
    // One condition variable serves the worker, blocked Puts and Waits, so every signal must wake
    // all.
    cv_.SignalAll();
  }
  thread_.join();
}

bool FileWriter::Put(int64_t offset, std::string& buf, Ticket& t) {
  base::MutexLock l(mu_);
  while (queue_.size() >= kBacklog) cv_.Wait(mu_);
  // The queue keeps a bare pointer: the ticket must live until its pending count reaches zero.
  queue_.push_back({offset, std::move(buf), &t});
  t.pending++;
  buf.clear();
  if (!spare_.empty()) {
    buf.swap(spare_.back());
    spare_.pop_back();
  }
  cv_.SignalAll();
  // False means an earlier piece of this ticket failed; this one is queued regardless.
  return !t.err.has_value();
}

std::optional<Error> FileWriter::Wait(Ticket& t) {
  base::MutexLock l(mu_);
  while (t.pending > 0) cv_.Wait(mu_);
  return t.err;
}

std::string FileWriter::Spare() {
  base::MutexLock l(mu_);
  std::string buf;
  if (!spare_.empty()) {
    buf.swap(spare_.back());
    spare_.pop_back();
  }
  return buf;
}

void FileWriter::Recycle(std::string buf) {
  buf.clear();
  base::MutexLock l(mu_);
  if (spare_.size() < kSpares) spare_.push_back(std::move(buf));
}

void FileWriter::StartWriteBack(int64_t offset, int64_t len) {
  base::MutexLock l(mu_);
  queue_.push_back({offset, {}, nullptr, len});
  cv_.SignalAll();
}

void FileWriter::Run() {
  for (;;) {
    Piece p;
    {
      base::MutexLock l(mu_);
      while (queue_.empty() && !closing_) cv_.Wait(mu_);
      // Checked after the wait, so closing still drains every queued piece before the thread ends.
      if (queue_.empty()) return;
      p = std::move(queue_.front());
      queue_.pop_front();
      cv_.SignalAll();
    }
    if (p.ticket == nullptr) {
      (void)::sync_file_range(fd_, p.offset, p.writeback, SYNC_FILE_RANGE_WRITE);
      continue;
    }
    std::optional<Error> err = Write(p);
    base::MutexLock l(mu_);
    // The first error stays.
    if (err && !p.ticket->err) p.ticket->err = std::move(err);
    p.ticket->pending--;
    p.bytes.clear();
    if (spare_.size() < kSpares) spare_.push_back(std::move(p.bytes));
    cv_.SignalAll();
  }
}

std::optional<Error> FileWriter::Write(const Piece& p) const {
  size_t off = 0;
  while (off < p.bytes.size()) {
    ssize_t w = ::pwrite(fd_, p.bytes.data() + off, p.bytes.size() - off, p.offset + static_cast<int64_t>(off));
    if (w < 0) return DiskWriteError(Errno("write"));
    // After a short write of 60 from 100 bytes at 4096, the next starts at 4156.
    off += static_cast<size_t>(w);
  }
  return std::nullopt;
}

}  // namespace kivo::landirect
