/*
 * Turns a data directory into a set of overlay keys and derives per-peer values from them. A load
 * either reads and checks the stored JSON or generates keys and saves them, so new keys reach the
 * caller only once they are stored. Saving fills a temporary file that takes the final name after
 * a flush. Binding and DialKey touch no file: one takes the server key out of an address, the
 * other mixes the client seed with the address text.
 */
#include "internal/ntlnet/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"
#include "nettrell/addr.h"

namespace kivo::ntlnet {

namespace {

// Versioned labels: changing either changes what peers compute (the
// binding) or every per-peer client key (the dial key), so they are fixed.
constexpr char kBindingLabel[15] = {'k', 'i', 'v', 'o', '-', 'n', 't', 'l', '-', 'b', 'i', 'n', 'd', '1', '\0'};
// The length is explicit because a plain literal would end at the NUL: 24 characters and the NUL
// make 25 bytes.
constexpr std::string_view kDialKeyLabel{"kivo-ntl-client-dialkey1\0", 25};

// A credentials file is a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxCredentialsBytes = 64 * 1024;

Error Unusable() { return Error::Of(kErrCredentialsUnusable); }

// An absent or null key counts as success and leaves `out` as it was, so the caller notices a
// missing key by its empty default. Only a value of another type, such as "server_key":1, gives
// false.
bool ReadString(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

Result<Credentials> NewCredentials() {
  auto psk = nettrell::NewPresharedKey();
  if (!psk) return Fail(psk.error());
  Credentials c;
  c.server_key = nettrell::NodePrivate::Generate().MarshalText();
  c.psk = psk->MarshalText();
  c.client_key = nettrell::NodePrivate::Generate().MarshalText();
  return c;
}

Result<Credentials> LoadCredentials(const std::string& dir, fsutil::Fs& fs) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(Unusable());
  std::string path = dir + "/" + std::string(kCredentialsFile);
  if (::lstat(path.c_str(), &st) != 0) {
    int err = errno;
    if (err != ENOENT) return Fail(fsutil::ErrnoError("stat " + path, err));
    auto c = NewCredentials();
    if (!c) return Fail(c.error());
    if (auto s = SaveCredentials(dir, *c, fs); !s) return Fail(s.error());
    return c;
  }
  // lstat does not follow a link, so one fails the regular-file test here. Any group or world bit
  // refuses the file: 0640 & 077 is 040.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) return Fail(Unusable());
  if (static_cast<size_t>(st.st_size) > kMaxCredentialsBytes) return Fail(Unusable());
  auto data = fsutil::ReadFileNoFollow(path, kMaxCredentialsBytes);
  if (!data) return Fail(data.error());
  auto j = nlohmann::json::parse(*data, nullptr, /*allow_exceptions=*/false);
  sodium_memzero(data->data(), data->size());
  if (j.is_discarded() || !j.is_object()) return Fail(Unusable());
  Credentials c;
  auto v = j.find("version");
  if (v == j.end() || !v->is_number_integer() || v->get<int64_t>() != 1) return Fail(Unusable());
  if (!ReadString(j, "server_key", c.server_key) || !ReadString(j, "psk", c.psk) ||
      !ReadString(j, "client_key", c.client_key) || !ReadString(j, "addr", c.addr))
    return Fail(Unusable());
  // Only presence is checked here; the key texts are not parsed. An empty addr is accepted.
  if (c.server_key.empty() || c.psk.empty() || c.client_key.empty()) return Fail(Unusable());
  return c;
}

Status SaveCredentials(const std::string& dir, const Credentials& c, fsutil::Fs& fs) {
  nlohmann::ordered_json j;
  j["version"] = c.version;
  j["server_key"] = c.server_key;
  j["psk"] = c.psk;
  j["client_key"] = c.client_key;
  if (!c.addr.empty()) j["addr"] = c.addr;
  std::string body = j.dump();

  std::string tmp = dir + "/." + std::string(kCredentialsFile) + "." + cryptoutil::RandHex(8);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    int err = errno;
    sodium_memzero(body.data(), body.size());
    return Fail(fsutil::ErrnoError("create " + tmp, err).Wrap("nettrell credentials"));
  }
  // Captures by reference, so it sees the current fd: once that is -1, it skips the close and only
  // unlinks and wipes.
  auto fail = [&](Error e) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    sodium_memzero(body.data(), body.size());
    return Fail(std::move(e));
  };
  // The umask cuts the mode given to open (0277 would leave 0400), so the mode is set again on the
  // descriptor.
  if (::fchmod(fd, 0600) != 0) return fail(fsutil::ErrnoError("chmod " + tmp, errno));
  if (int err = fs.Write(fd, body.data(), body.size()); err != 0) return fail(fsutil::ErrnoError("write " + tmp, err));
  // Flushed before the rename, or a crash could leave the final name on a file with missing
  // content.
  if (int err = fs.Fsync(fd); err != 0) return fail(fsutil::ErrnoError("sync " + tmp, err));
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(fsutil::ErrnoError("close " + tmp, errno));
  if (int err = fs.Rename(tmp, dir + "/" + std::string(kCredentialsFile)); err != 0)
    return fail(fsutil::ErrnoError("rename " + tmp, err));
  sodium_memzero(body.data(), body.size());
  // The rename is durable only once the directory is flushed; a failure
  // here leaves a complete file either way, so it is not reported.
  (void)fsutil::SyncDir(dir);
  return Ok();
}

Result<std::string> Binding(std::string_view addr) {
  auto ci = nettrell::ParseAddr(addr);
  if (!ci) return Fail(Error::Of(kErrInvalidPeerAddress));
  std::string out(kBindingLabel, sizeof kBindingLabel);
  // Nothing but the server key follows the label, so addresses that differ only in their preshared
  // key give the same binding.
  ci->ServerPublic.AppendTo(out);
  return out;
}

Result<nettrell::NodePrivate> DialKey(const std::array<uint8_t, 32>& client_seed, std::string_view addr) {
  std::string msg(kDialKeyLabel);
  // The address text goes in as given, without parsing: another spelling for the same server
  // yields another key.
  msg.append(addr);
  auto mac = cryptoutil::HmacSha256(std::span<const uint8_t>(client_seed), cryptoutil::AsBytes(msg));
  std::array<uint8_t, 32> raw;
  std::memcpy(raw.data(), mac.data(), 32);
  sodium_memzero(mac.data(), mac.size());
  // Through the text form, as every stored key is read, so a derived key is
  // exactly what the credentials file would hold for it.
  nettrell::NodePrivate clamped = nettrell::NodePrivate::FromClamped(raw);
  sodium_memzero(raw.data(), raw.size());
  std::string text = clamped.MarshalText();
  nettrell::NodePrivate k;
  auto st = k.UnmarshalText(text);
  sodium_memzero(text.data(), text.size());
  if (!st) return Fail(Error::Of(kErrCredentialsUnusable));
  return k;
}

}  // namespace kivo::ntlnet
