// The content side of kivo send: text, standard input, file and directory
// paths and PNG files turned into a clipboard snapshot.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "app/service/cmd/kivo/cli_errors.h"
#include "app/service/cmd/kivo/send_input.h"
#include "internal/textutil/utf8.h"

namespace kivo::cli {
namespace {

constexpr int64_t kMaxStdinText = int64_t{64} << 20;
constexpr int64_t kMaxStdinPaths = int64_t{4} << 20;

Error SystemError(std::string_view op, const std::string& path, int err) {
  return Error::New(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

}  // namespace

Result<std::string> ReadAllCapped(const runtime::Context& ctx, int fd, int64_t cap) {
  std::string out;
  char buf[65536];
  for (;;) {
    if (ctx.Done()) return Fail(*ctx.Err());
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(Error::New(fmt::format("read standard input: {}", std::strerror(errno))));
    if (r == 0) continue;
    int64_t want = std::min<int64_t>(sizeof buf, cap + 1 - static_cast<int64_t>(out.size()));
    ssize_t n = ::read(fd, buf, static_cast<size_t>(want));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return Fail(Error::New(fmt::format("read standard input: {}", std::strerror(errno))));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (static_cast<int64_t>(out.size()) > cap) return out;
  }
}

bool LooksLikePath(std::string_view s) {
  if (s.empty() || s.find('\r') != std::string_view::npos || s.find('\n') != std::string_view::npos ||
      s.find("://") != std::string_view::npos) {
    return false;
  }
  for (std::string_view p : {"/", "./", "../", ".\\", "..\\", "~/"}) {
    if (s.starts_with(p)) return true;
  }
  return false;
}

Result<std::string> ReadStdinText(const runtime::Context& ctx, int fd) {
  auto data = ReadAllCapped(ctx, fd, kMaxStdinText);
  if (!data) return Fail(data.error());
  if (static_cast<int64_t>(data->size()) > kMaxStdinText) return Fail(Error::New("stdin exceeds 64 MiB"));
  if (!textutil::ValidUtf8(*data)) return Fail(Error::New("stdin does not contain valid UTF-8"));
  if (data->ends_with('\n')) {
    data->pop_back();
    if (data->ends_with('\r')) data->pop_back();
  }
  if (data->empty()) return Fail(Error::New("empty input — nothing to send"));
  return data;
}

Result<std::vector<std::string>> ReadFilePaths(const runtime::Context& ctx, int fd) {
  auto data = ReadAllCapped(ctx, fd, kMaxStdinPaths);
  if (!data) return Fail(data.error());
  // A list cut at the cap would send a different set of files than asked.
  if (static_cast<int64_t>(data->size()) > kMaxStdinPaths) return Fail(Error::New("stdin file paths exceed 4 MiB"));
  if (!textutil::ValidUtf8(*data)) return Fail(Error::New("stdin file paths must be valid UTF-8"));
  std::vector<std::string> paths;
  size_t start = 0;
  while (start < data->size()) {
    size_t nl = data->find('\n', start);
    if (nl == std::string::npos) nl = data->size();
    std::string line = data->substr(start, nl - start);
    if (line.ends_with('\r')) line.pop_back();
    if (!line.empty()) paths.push_back(std::move(line));
    start = nl + 1;
  }
  if (paths.empty()) return Fail(UsageError("no file paths provided on stdin"));
  return paths;
}

Result<InspectedFile> InspectSendFile(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return Fail(Error::New(fmt::format("resolve {}: {}", path, ec.message())));
  abs = abs.lexically_normal();
  std::string abs_s = abs.string();
  while (abs_s.size() > 1 && abs_s.ends_with('/')) abs_s.pop_back();
  struct stat st {};
  if (::stat(abs_s.c_str(), &st) != 0) return Fail(SystemError("stat", path, errno));
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return Fail(Error::New(fmt::format("send requires regular files or directories: {}", path)));
  }
  if (S_ISREG(st.st_mode)) {
    int fd = ::open(abs_s.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      Error cause = SystemError("open", path, errno);
      return Fail(Wrapf("file is not readable: " + cause.Text(), cause));
    }
    ::close(fd);
  }
  InspectedFile f;
  f.file.path = abs_s;
  f.file.name = abs_s == "/" ? "/" : abs_s.substr(abs_s.rfind('/') + 1);
  f.file.directory = S_ISDIR(st.st_mode);
  f.file.size = f.file.directory ? 0 : static_cast<int64_t>(st.st_size);
  return f;
}

Result<SendContent> BuildFilesSnapshot(const std::vector<std::string>& paths) {
  if (paths.empty()) return Fail(UsageError("no file paths provided"));
  SendContent c;
  for (const auto& p : paths) {
    auto f = InspectSendFile(p);
    if (!f) return Fail(f.error());
    bool seen = false;
    for (const auto& have : c.snapshot.files) seen = seen || have.path == f->file.path;
    if (seen) continue;
    c.directory = c.directory || f->file.directory;
    c.snapshot.files.push_back(std::move(f->file));
  }
  return c;
}

Result<SendContent> ClassifySendSnapshot(const runtime::Context& ctx, const std::vector<std::string>& args,
                                         bool file, bool text, const std::string& png, int stdin_fd,
                                         bool stdin_terminal) {
  auto join = [&] {
    std::string s;
    for (size_t i = 0; i < args.size(); ++i) s += (i ? " " : "") + args[i];
    return s;
  };
  auto text_content = [](std::string t) -> Result<SendContent> {
    if (t.empty()) return Fail(Error::New("empty input — nothing to send"));
    SendContent c;
    c.snapshot.parts.push_back(clip::Part{"text/plain", std::vector<uint8_t>(t.begin(), t.end()), {}, 0, {}});
    return c;
  };
  if (!png.empty()) {
    if (file || text || !args.empty()) return Fail(UsageError("use either --png, -f/--file, --text, or --resend"));
    auto bytes = ReadFileBytes(png, int64_t{64} << 20);
    if (!bytes) return Fail(bytes.error());
    SendContent c;
    c.snapshot.parts.push_back(clip::Part{"image/png", std::vector<uint8_t>(bytes->begin(), bytes->end()), {}, 0, {}});
    return c;
  }
  if (file) {
    if (text) return Fail(UsageError("--file and --text cannot be combined"));
    if (!args.empty()) return BuildFilesSnapshot(args);
    if (stdin_terminal) return Fail(UsageError("send -f requires one or more file paths, or pipe paths via stdin"));
    auto paths = ReadFilePaths(ctx, stdin_fd);
    if (!paths) return Fail(paths.error());
    return BuildFilesSnapshot(*paths);
  }
  if (text) {
    if (!args.empty()) return text_content(join());
    auto t = ReadStdinText(ctx, stdin_fd);
    if (!t) return Fail(t.error());
    return text_content(std::move(*t));
  }
  if (args.size() == 1) {
    struct stat st {};
    if (::stat(args[0].c_str(), &st) == 0) {
      auto c = BuildFilesSnapshot(args);
      if (c) c->auto_file = args[0];
      return c;
    }
    if (errno == ENOENT && LooksLikePath(args[0])) {
      return Fail(
          Error::New(fmt::format("path does not exist: {} (use --text to send it as literal text)", args[0])));
    }
    return text_content(args[0]);
  }
  if (!args.empty()) return text_content(join());
  auto t = ReadStdinText(ctx, stdin_fd);
  if (!t) return Fail(t.error());
  return text_content(std::move(*t));
}

Result<int64_t> ParseConnectTimeout(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.empty()) return int64_t{0};
  bool digits = true;
  size_t start = text[0] == '-' || text[0] == '+' ? 1 : 0;
  for (size_t i = start; i < text.size(); ++i) digits = digits && std::isdigit(static_cast<unsigned char>(text[i]));
  if (digits && start < text.size()) {
    if (text[0] == '-') return Fail(UsageError(fmt::format("invalid --connect-timeout {}: must be >= 0", Quote(text))));
    int64_t secs = 0;
    for (size_t i = start; i < text.size(); ++i) {
      if (secs > (INT64_MAX / kSecond) / 10) {
        return Fail(UsageError(fmt::format("invalid --connect-timeout {} (use e.g. 15s, 15, or 0)", Quote(text))));
      }
      secs = secs * 10 + (text[i] - '0');
    }
    return secs * kSecond;
  }
  auto d = ParseDuration(text);
  if (!d || *d < 0) {
    return Fail(UsageError(fmt::format("invalid --connect-timeout {} (use e.g. 15s, 15, or 0)", Quote(text))));
  }
  return *d;
}

}  // namespace kivo::cli
