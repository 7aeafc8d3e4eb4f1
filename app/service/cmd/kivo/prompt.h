// Reading answers and secrets from the user without blocking cancellation.
//
// Both readers wait on the descriptor with poll, so Ctrl+C (the context's
// end) returns at once; nothing stays blocked on the terminal afterwards.
// ReadPassphrase turns echo off on a terminal and restores the terminal on
// every way out; its working buffer is zeroed before it returns, and the
// result is a SecretBytes that zeroes itself when dropped, so no copy of
// the secret outlives its use.
//
// Thread-safety: functions run on the caller's thread.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/runtime/context.h"

namespace kivo::cli {

inline constexpr ErrorKind kEndOfInput{"EOF"};

// Secret bytes, zeroed when cleared, replaced or destroyed; never copied.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::string_view bytes);
  ~SecretBytes() { Wipe(); }
  SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  std::string_view view() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  void Wipe();

 private:
  std::vector<unsigned char> bytes_;
};

// One answer line from `fd`: at most 256 bytes up to and including the line
// feed; end of input after some text is a line, before any is kEndOfInput.
Result<std::string> ReadLineContext(const runtime::Context& ctx, int fd);

// One passphrase line (without its line end). On a terminal echo is off;
// otherwise bytes are read one at a time so nothing after the line is
// consumed. Over 4096 bytes or a read error: "cannot read old passphrase".
// `prompt` goes to `prompt_out` once echo is off, so nothing typed as soon
// as it shows is echoed.
Result<SecretBytes> ReadPassphrase(const runtime::Context& ctx, int fd, bool terminal, std::string_view prompt = {},
                                   std::FILE* prompt_out = stderr);

}  // namespace kivo::cli
