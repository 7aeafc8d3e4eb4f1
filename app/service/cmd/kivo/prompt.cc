/*
 * Reads answers and passphrases from a descriptor one byte at a time. Both readers call
 * WaitReadable before each read, so the read itself is not where a cancelled call hangs.
 * ReadPassphrase also holds two scope guards, one for the terminal's echo and one for its buffer,
 * which undo their work on every return.
 */
#include "app/service/cmd/kivo/prompt.h"

#include <poll.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace kivo::cli {
namespace {

// Waits until `fd` is readable or the context ends.
Status WaitReadable(const runtime::Context& ctx, int fd) {
  for (;;) {
    if (auto e = ctx.Err()) return Fail(*e);
    pollfd p{fd, POLLIN, 0};
    // The 50 ms limit bounds how long a cancelled context goes unnoticed; a timeout gives 0 and
    // loops back to the check.
    int n = ::poll(&p, 1, 50);
    if (n > 0) return Ok();
    if (n < 0 && errno != EINTR) return Fail(Error::New(std::string("poll: ") + strerror(errno)));
  }
}

// Turns echo off for its lifetime and puts the saved settings back only if the change succeeded.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd, &saved_) == 0) {
      termios t = saved_;
      t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      // The line feed is still echoed, so later output starts on a new line.
      t.c_lflag |= ECHONL;
      ok_ = ::tcsetattr(fd, TCSAFLUSH, &t) == 0;
    }
  }
  ~EchoOff() {
    if (ok_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool ok_ = false;
};

}  // namespace

SecretBytes::SecretBytes(std::string_view bytes) : bytes_(bytes.begin(), bytes.end()) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    // Zeroes the old secret first; the vector's move would release that storage with the bytes
    // still in it.
    Wipe();
    bytes_ = std::move(o.bytes_);
    o.bytes_.clear();
  }
  return *this;
}

void SecretBytes::Wipe() {
  if (!bytes_.empty()) ::explicit_bzero(bytes_.data(), bytes_.size());
  bytes_.clear();
}

Result<std::string> ReadLineContext(const runtime::Context& ctx, int fd) {
  std::string line;
  std::array<char, 1> buf;
  // A line of 256 bytes without a line feed is returned as it is, and its rest stays unread in the
  // descriptor.
  while (line.size() < 256) {
    if (auto st = WaitReadable(ctx, fd); !st) return Fail(st.error());
    // One byte at a time: answers piped in for several prompts arrive in
    // one buffer, and bytes read past this line would be lost to the next.
    ssize_t n = ::read(fd, buf.data(), 1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(Error::New(std::string("read: ") + strerror(errno)));
    }
    if (n == 0) {
      if (line.empty()) return Fail(kEndOfInput);
      return line;
    }
    std::string_view got(buf.data(), static_cast<size_t>(n));
    if (auto nl = got.find('\n'); nl != std::string_view::npos) {
      line.append(got.substr(0, nl + 1));
      return line;
    }
    line.append(got);
  }
  return line;
}

Result<SecretBytes> ReadPassphrase(const runtime::Context& ctx, int fd, bool terminal, std::string_view prompt,
                                   std::FILE* prompt_out) {
  if (auto e = ctx.Err()) return Fail(*e);
  if (fd < 0) return Fail(Error::New("cannot read old passphrase"));
  std::optional<EchoOff> echo;
  if (terminal) echo.emplace(fd);
  if (!prompt.empty() && prompt_out != nullptr) {
    std::fwrite(prompt.data(), 1, prompt.size(), prompt_out);
    std::fflush(prompt_out);
  }
  // Two bytes over the 4096 limit leave room for a carriage return: 4096 bytes plus '\r' give len
  // 4097, trimmed to 4096 and accepted, while 4097 other bytes are refused after the loop.
  std::array<unsigned char, 4098> work;
  unsigned char one = 0;
  size_t len = 0;
  struct Wiper {
    std::array<unsigned char, 4098>& w;
    unsigned char& o;
    ~Wiper() {
      ::explicit_bzero(w.data(), w.size());
      ::explicit_bzero(&o, 1);
    }
  } wiper{work, one};
  // End of input ends the passphrase like a line feed, so empty input gives an empty SecretBytes,
  // not an error.
  for (;;) {
    if (auto st = WaitReadable(ctx, fd); !st) return Fail(st.error());
    ssize_t n = ::read(fd, &one, 1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(Error::New("cannot read old passphrase"));
    }
    if (n == 0 || one == '\n') break;
    if (len == work.size()) return Fail(Error::New("cannot read old passphrase"));
    work[len++] = one;
  }
  if (len > 0 && work[len - 1] == '\r') --len;
  if (len > 4096) return Fail(Error::New("cannot read old passphrase"));
  return SecretBytes(std::string_view(reinterpret_cast<const char*>(work.data()), len));
}

}  // namespace kivo::cli
