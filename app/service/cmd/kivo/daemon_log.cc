/*
 * Prints the last lines of a log file and, if asked, keeps copying what is appended.
 * PrintLastLines reads to the end of the file, and the follow loop in ShowLog goes on from that
 * position on the same handle, until the context's wait returns true or a read fails.
 */
#include "app/service/cmd/kivo/daemon_log.h"

#include <cerrno>
#include <cstring>
#include <deque>

#include <fmt/format.h>

#include "app/service/cmd/kivo/terminal.h"

namespace kivo::cli {

Status PrintLastLines(std::FILE* in, std::FILE* out, size_t n) {
  std::deque<std::string> kept;
  std::string line;
  char buf[64 << 10];
  bool pending = false;
  for (;;) {
    size_t got = std::fread(buf, 1, sizeof buf, in);
    for (size_t i = 0; i < got; ++i) {
      if (buf[i] == '\n') {
        kept.push_back(std::move(line));
        // A moved-from string has unspecified content, so it is cleared before reuse.
        line.clear();
        pending = false;
        // Trimming at once keeps at most n lines in memory; with n of 0 each line is dropped and
        // nothing is printed.
        if (kept.size() > n) kept.pop_front();
        continue;
      }
      line.push_back(buf[i]);
      pending = true;
      if (line.size() > kMaxLogLine) return Fail(Error::New("read daemon log: line too long"));
    }
    if (got < sizeof buf) {
      if (std::ferror(in)) return Fail(Error::New(fmt::format("read daemon log: {}", std::strerror(errno))));
      break;
    }
  }
  // Text after the last newline counts as a line: "a\nb" with n = 1 prints b.
  if (pending) {
    kept.push_back(std::move(line));
    if (kept.size() > n) kept.pop_front();
  }
  for (const auto& l : kept) {
    if (std::fwrite(l.data(), 1, l.size(), out) != l.size() || std::fputc('\n', out) == EOF) {
      return Fail(Error::New(fmt::format("write: {}", std::strerror(errno))));
    }
  }
  return Ok();
}

Status ShowLog(const runtime::Context& ctx, const std::string& path, size_t n, bool follow, std::FILE* out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return Fail(Error::New(fmt::format("open {}: {}", path, std::strerror(errno))));
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{f};
  if (auto st = PrintLastLines(f, out, n); !st) return st;
  std::fflush(out);
  if (!follow) return Ok();
  char buf[64 << 10];
  for (;;) {
    // The end-of-file flag stays set after a short read; without clearing it, later reads might
    // not see appended data.
    std::clearerr(f);
    size_t got = std::fread(buf, 1, sizeof buf, f);
    if (got > 0) {
      Write(out, std::string_view(buf, got));
      std::fflush(out);
      continue;
    }
    if (std::ferror(f)) return Fail(Error::New(fmt::format("read daemon log: {}", std::strerror(errno))));
    // Waits only after an empty read, so a backlog is copied without pauses.
    if (ctx.WaitFor(std::chrono::milliseconds(250))) return Ok();
  }
}

}  // namespace kivo::cli
