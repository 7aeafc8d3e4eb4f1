// The writes into one large stage file. The chunk fetches of a wave hand
// their pieces over and one thread writes them in turn: fetches writing
// the same file themselves would queue on its inode lock, spinning. Each
// fetch still hashes its own pieces, so hashing stays parallel.
//
// Thread-safety: Put and Wait may be called from any thread; a Ticket
// belongs to the fetch that hands pieces over with it.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace kivo::landirect {

class FileWriter {
 public:
  // What one fetch has handed over: its pieces still waiting and the first
  // failure among them.
  struct Ticket {
    int pending = 0;
    std::optional<Error> err;
  };

  // Writes into `fd` (not owned; it outlives the writer) until destroyed;
  // the destructor waits for the pieces handed over.
  explicit FileWriter(int fd);
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Hands `buf`'s bytes over to be written at `offset`; `buf` comes back
  // empty, with the storage of a piece already written where there is one.
  // Waits while the writer is kBacklog pieces behind. False once a piece
  // of `t` has failed: there is no point reading on.
  bool Put(int64_t offset, std::string& buf, Ticket& t);

  // Once every piece handed over with `t` is written: the first failure
  // (a disk write error).
  std::optional<Error> Wait(Ticket& t);

  // A buffer to read the next pieces into: the storage of one written
  // already where there is one, so fetches do not fault in fresh memory
  // for every chunk. Recycle gives a fetch's last buffer back.
  std::string Spare();
  void Recycle(std::string buf);

  // Starts writing [offset, offset+len) back to disk once the pieces
  // handed over before are written, on the writer's thread: the start
  // itself can wait on the disk's queue, and the next wave need not.
  void StartWriteBack(int64_t offset, int64_t len);

  static constexpr size_t kBacklog = 4;
  // Written pieces' buffers kept for Spare and Put to hand out again.
  static constexpr size_t kSpares = 8;

 private:
  struct Piece {
    int64_t offset = 0;
    std::string bytes;
    Ticket* ticket = nullptr;  // none: a write-back of `writeback` bytes
    int64_t writeback = 0;
  };

  void Run();
  std::optional<Error> Write(const Piece& p) const;

  const int fd_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<Piece> queue_ GUARDED_BY(mu_);
  std::vector<std::string> spare_ GUARDED_BY(mu_);
  bool closing_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace kivo::landirect
