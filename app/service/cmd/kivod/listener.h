// The local API socket: refuses to run beside a service that answers on
// the path, replaces a stale socket file, and is made private (0600).
//
// The HTTP server takes the listening descriptor; the file is removed only
// at the very end of the shutdown, after the node closed.
//
// Thread-safety: one owner.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace kivo::kivod {

class Listener {
 public:
  static Result<Listener> Listen(const std::string& path);
  Listener() = default;
  ~Listener() { Close(); }
  Listener(Listener&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  Listener& operator=(Listener&& o) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  bool open() const { return fd_ >= 0; }
  // Stops listening; the socket file stays.
  void Close();

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace kivo::kivod
