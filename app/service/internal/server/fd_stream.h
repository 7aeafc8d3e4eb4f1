// FdStream: Beast's synchronous stream concept over a connected socket's
// file descriptor, without an io_context. Reads and writes block; another
// thread ends a blocked call with shutdown(2). Writes never raise SIGPIPE.
//
// Thread-safety: one reader and one writer thread at a time.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace kivo::server {

// Each operation has two forms: the one taking an error_code makes the system call, and the other
// calls it and throws system_error when that code is set. A read fills at most one buffer per
// call, while a write gathers several into one sendmsg. Either may move fewer bytes than offered,
// so the caller loops on the returned count. The descriptor is borrowed: nothing here closes it,
// so its owner must keep it open while the stream is in use.
class FdStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  int fd() const { return fd_; }

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      // recv into an empty buffer could return 0, which the check below would report as end of
      // stream.
      if (b.size() == 0) continue;
      ssize_t n;
      do {
        n = ::recv(fd_, b.data(), b.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
      if (n == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      ec = {};
      return static_cast<size_t>(n);
    }
    // With no room in any buffer the read succeeds with 0 bytes and leaves the socket untouched.
    ec = {};
    return 0;
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    // Caps one call at 16 non-empty buffers: of 20, the first 16 are offered and the caller's next
    // call brings the rest.
    iovec iov[16];
    int cnt = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && cnt < 16; ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      iov[cnt].iov_base = const_cast<void*>(b.data());
      iov[cnt].iov_len = b.size();
      ++cnt;
    }
    if (cnt == 0) {
      ec = {};
      return 0;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = cnt;
    ssize_t n;
    do {
      n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    // A peer that closed shows up here as EPIPE, since MSG_NOSIGNAL suppresses the signal.
    if (n < 0) {
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
    ec = {};
    return static_cast<size_t>(n);
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_;
};

}  // namespace kivo::server
