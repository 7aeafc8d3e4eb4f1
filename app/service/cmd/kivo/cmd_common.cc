// Helpers shared by the data commands: lists, sizes, times, request ids,
// history and device references.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <chrono>

#include <fmt/format.h>

#include "app/service/cmd/kivo/cli_errors.h"
#include "app/service/cmd/kivo/data_cmd.h"
#include "app/service/cmd/kivo/goformat.h"
#include "app/service/cmd/kivo/session.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/localapi/escape.h"
#include "internal/textutil/number.h"

namespace kivo::cli {

// Small building blocks that the data commands call: list splitting, text for sizes and times,
// request ids, bounded file reads, and turning what the user typed into a history entry or device
// id. The lookups go through GetJson or the client's status and pass its errors up unchanged.
// Apart from the test override for the temporary-service answer, nothing here keeps state between
// calls.
std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // The loop also runs with start equal to the size, which handles an empty last piece. For "a,
  // ,b" the pieces are "a", " " and "b"; the middle one is empty after trimming and is dropped,
  // leaving two entries.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = text.substr(start, comma - start);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
    start = comma + 1;
  }
  return out;
}

// Units are powers of 1024 with one decimal: 1023 gives "1023B", 1536 gives "1.5KB" and 1572864
// gives "1.5MB". Negative values take the byte form.
std::string ShortSize(int64_t bytes) {
  if (bytes >= 1048576) return fmt::format("{:.1f}MB", static_cast<double>(bytes) / 1048576.0);
  if (bytes < 1024) return fmt::format("{}B", bytes);
  return fmt::format("{:.1f}KB", static_cast<double>(bytes) / 1024.0);
}

std::string LocalTimeText(int64_t ms) {
  time_t secs = static_cast<time_t>(ms / 1000);
  // Integer division rounds toward zero, so times before 1970 need one second less to round down:
  // -1500 ms gives -1 and then -2, while -2000 ms is already exact at -2.
  if (ms < 0 && ms % 1000 != 0) --secs;
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

std::string NewRequestId() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  auto bytes = cryptoutil::RandomBytes(26);
  std::string id;
  id.reserve(26);
  // 256 is a multiple of 32, so each letter comes from exactly eight byte values and none is more
  // likely than another. 26 letters of 5 bits each carry 130 random bits.
  for (uint8_t b : bytes) id.push_back(kAlphabet[b % 32]);
  return id;
}

namespace {
std::optional<bool> g_temporary_override;
}  // namespace

// The test override wins if it is set, even when it says false. Without it, a command that has no
// session counts as not temporary.
bool ServiceIsTemporary() {
  if (g_temporary_override) return *g_temporary_override;
  Session* s = CurrentSession();
  return s != nullptr && s->Temporary();
}

void SetServiceTemporaryForTesting(std::optional<bool> temporary) { g_temporary_override = temporary; }

int64_t NowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The limit is applied to the bytes actually read, not to a size asked for beforehand, so it also
// stops endless sources such as devices. A file of exactly max bytes is accepted; memory use can
// pass the limit by at most one buffer.
Result<std::string> ReadFileBytes(const std::string& path, int64_t max) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::New(fmt::format("open {}: {}", path, std::strerror(errno))));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal has delivered nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may change errno before the message is built.
      int e = errno;
      ::close(fd);
      return Fail(Error::New(fmt::format("read {}: {}", path, std::strerror(e))));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (static_cast<int64_t>(out.size()) > max) {
      ::close(fd);
      return Fail(Error::New(fmt::format("{}: larger than {} bytes", path, max)));
    }
  }
  ::close(fd);
  return out;
}

Result<Json> GetJson(const Ctx& ctx, api::Client& client, std::string path) {
  auto text = client.DoWithStatus(ctx, "GET", std::move(path), std::nullopt, true);
  if (!text) return Fail(text.error());
  return api::ParseFirstValue(*text);
}

namespace {

// Takes the whole Result so that a request can be passed straight in and its error handed on. The
// item is decoded before the JSON is moved into raw; the other way round there would be nothing
// left to decode.
Result<HistoryEntry> EntryOf(Result<Json> j) {
  if (!j) return Fail(j.error());
  HistoryEntry e;
  if (auto st = api::DecodeValue(*j, e.item); !st) return Fail(st.error());
  e.raw = std::move(*j);
  return e;
}

}  // namespace

// Accepts a history id or a position such as "@2". An id is first made into a path segment, so it
// cannot be pasted raw into the request path.
Result<HistoryEntry> ResolveHistory(const Ctx& ctx, api::Client& client, std::string_view ref) {
  if (!ref.starts_with("@")) {
    auto seg = api::SegmentOf(ref, "history id");
    if (!seg) return Fail(seg.error());
    return EntryOf(GetJson(ctx, client, "/v1/history/" + *seg));
  }
  std::string_view digits = ref.substr(1);
  if (digits.starts_with("+")) digits.remove_prefix(1);
  // Text that is no number becomes 0 and is refused by the range check below, so "@x" and "@0" get
  // the same message. "@+3" means "@3".
  const int64_t n = textutil::ParseInt<int64_t>(digits).value_or(0);
  if (n < 1 || n > kMaxHistoryRef) {
    return Fail(Error::New(fmt::format("{}: use @1 to @{}", Quote(ref), kMaxHistoryRef)));
  }
  // Position n is the last entry of a page of n: "@3" asks for limit=3 and takes index 2. The
  // range check above bounds the page size.
  auto page = GetJson(ctx, client, "/v1/history?limit=" + std::to_string(n));
  if (!page) return Fail(page.error());
  const Json* items = page->is_object() && page->contains("items") ? &(*page)["items"] : nullptr;
  // A reply without an items array counts as zero entries, so it ends in the error below and the
  // null pointer is never used.
  size_t have = items != nullptr && items->is_array() ? items->size() : 0;
  if (have < static_cast<size_t>(n)) {
    return Fail(Error::New(fmt::format("{}: the history has only {} entries", ref, have)));
  }
  return EntryOf((*items)[static_cast<size_t>(n - 1)]);
}

// An id match returns at once, even if an earlier device bears the same text as its name. Names
// must match exactly and be unique; with two of the same name the user has to give the id.
Result<std::string> ResolveDeviceFromPeers(const std::vector<api::PeerStatus>& peers, std::string_view ref) {
  std::vector<std::string> named;
  for (const auto& p : peers) {
    if (p.id == ref) return p.id;
    if (p.name == ref) named.push_back(p.id);
  }
  if (named.size() == 1) return named.front();
  if (named.size() > 1) {
    return Fail(Error::New(
        fmt::format("{} paired devices are named {}; use the ID from `kivo device list`", named.size(), Quote(ref))));
  }
  return Fail(Error::New(fmt::format("no paired device {} (see `kivo device list`)", Quote(ref))));
}

Result<std::string> ResolveDevice(const Ctx& ctx, api::Client& client, std::string_view ref) {
  auto st = client.GetStatus(ctx);
  if (!st) return Fail(st.error());
  return ResolveDeviceFromPeers(st->peers, ref);
}

}  // namespace kivo::cli
