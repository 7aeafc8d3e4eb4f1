// Plug-in directories made by tests: manifests from key tables, scripts,
// schemas, PNG icons and installed versions with their records.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <png.h>

#include "app/service/internal/luascripts/luascripts.h"
#include "app/service/internal/luascripts/manifest.h"
#include "app/service/internal/luascripts/record.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::luascripts::testing {

// Top-level keys of a valid local Lua manifest, as TOML value text.
inline std::map<std::string, std::string> LuaKeys(const std::string& id = "acme.clip") {
  // The values are TOML source, so strings carry their own quotes. A test that replaces one must
  // add them too, as in "\"2.0.0\"" for a version.
  return {{"manifest_version", "1"}, {"id", "\"" + id + "\""},   {"version", "\"1.0.0\""},
          {"api_version", "1"},      {"kind", "\"lua\""},        {"entry", "\"main.lua\""},
          {"capabilities", "[\"processor\"]"}};
}

// The keys in order, then `tail` (tables must come after the keys); a key
// whose value is empty is left out.
inline std::string Toml(const std::map<std::string, std::string>& keys, const std::string& tail = "") {
  std::string out;
  for (const auto& [k, v] : keys) {
    if (!v.empty()) out += k + " = " + v + "\n";
  }
  return out + tail;
}

inline constexpr char kScript[] = "return { process = function(ctx) end }\n";

// A Lua processor whose plug-in table matches the manifest LuaKeys(id) makes
// with `version`, as install-time validation requires.
inline std::string LuaScript(const std::string& id, const std::string& version) {
  // Both arguments are put into single-quoted Lua strings without escaping, so they must not
  // contain a quote or a backslash.
  return "return {id = '" + id + "', version = '" + version +
         "', api_version = 1, capabilities = {'processor'},\n  process = function(ctx) end}\n";
}

// Writes spec unchanged, so broken manifests can be made too. An empty script means no main.lua,
// which the Go helpers use.
inline void WritePlugin(const std::string& dir, const std::string& spec, const std::string& script = kScript) {
  std::filesystem::create_directories(dir);
  fsutil::testing::WriteFile(dir + "/spec.toml", spec);
  if (!script.empty()) fsutil::testing::WriteFile(dir + "/main.lua", script);
}

// A schema with a required-free string, an integer with a default, a
// secret and an object holding another secret.
inline constexpr char kSchema[] = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "x-kivo-settings-version": 1,
  "type": "object",
  "additionalProperties": false,
  "properties": {
    "color": {"type": "string", "default": "red"},
    "count": {"type": "integer", "default": 3},
    "token": {"type": "string", "writeOnly": true},
    "server": {"type": "object", "additionalProperties": false, "properties": {
      "host": {"type": "string", "default": "h"},
      "password": {"type": "string", "writeOnly": true}}}
  }
})";

// A PNG of w by h pixels.
inline std::string Png(uint32_t w, uint32_t h) {
  // libpng's simplified API is called twice: with a null buffer it only reports the size needed,
  // then it writes into a string of that size.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGBA;
  // Four bytes per RGBA pixel, so 2 by 3 takes 24. The cast comes first so that the product is not
  // computed in 32 bits.
  std::string pixels(static_cast<size_t>(w) * h * 4, '\x7f');
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
  std::string out(size, '\0');
  png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr);
  // The second call sets size to the bytes it really wrote, and the string is cut to that.
  out.resize(size);
  return out;
}

// A commit id made of one character repeated forty times. It passes Hex40 only for a digit or a
// letter from a to f.
inline std::string Commit(char c) { return std::string(40, c); }

// An installed Lua version in installed/<id>/<commit> and its record entry.
inline InstalledPlugin InstallLua(const std::string& installed, const std::string& id, const std::string& commit,
                                  const std::string& version = "1.0.0", const std::string& script = kScript) {
  auto keys = LuaKeys(id);
  // The version goes into the manifest and into the record below, since a scan refuses an entry
  // whose version differs from its manifest.
  keys["version"] = "\"" + version + "\"";
  const std::string spec = Toml(keys);
  WritePlugin(installed + "/" + id + "/" + commit, spec, script);
  InstalledPlugin p;
  p.repository = "https://github.com/acme/" + id;
  p.commit = commit;
  p.version = version;
  p.api = 1;
  p.source = "lua";
  // Both digests are taken over the very strings written to disk. A test gets a mismatch by
  // changing a file or the entry afterwards.
  p.manifest = Digest(spec);
  p.digest = Digest(script);
  return p;
}

// The manifest keys of a Go plug-in `id` with `capabilities` (a TOML
// array), from the module example.com/<id>.
inline std::map<std::string, std::string> GoKeys(const std::string& id, const std::string& capabilities) {
  auto keys = LuaKeys(id);
  // A Go manifest with an entry is refused by ValidKind, which also demands the module and the
  // package set below.
  keys.erase("entry");
  keys["kind"] = "\"go\"";
  keys["module"] = "\"example.com/" + id + "\"";
  keys["package"] = "\".\"";
  keys["capabilities"] = capabilities;
  return keys;
}

// An installed prebuilt Go plug-in in installed/<id>/<commit>: its
// manifest `spec` and a copy of `executable` as bin/plugin, and its record
// entry, whose digest is the executable's unless `digest` says otherwise.
inline InstalledPlugin InstallExecutable(const std::string& installed, const std::string& id, char commit,
                                         const std::string& spec, const std::string& executable,
                                         std::optional<std::string> digest = std::nullopt) {
  // The spec should declare version 1.0.0, as GoKeys does, because the entry below records that
  // version.
  const std::string dir = installed + "/" + id + "/" + Commit(commit);
  WritePlugin(dir, spec, "");
  std::filesystem::create_directories(dir + "/bin");
  // Without options copy_file throws when the target exists, so an id and commit can be installed
  // once per directory.
  std::filesystem::copy_file(executable, dir + "/bin/plugin");
  ::chmod((dir + "/bin/plugin").c_str(), 0755);
  InstalledPlugin pin;
  pin.repository = "https://github.com/acme/" + id;
  pin.commit = Commit(commit);
  pin.version = "1.0.0";
  pin.api = 1;
  pin.source = "prebuilt";
  pin.manifest = Digest(spec);
  pin.digest = digest ? *digest : Digest(fsutil::testing::ReadFile(executable));
  // The entry names the platform the tests run on; one recorded for another platform would be
  // refused by the scan.
  pin.goos = "linux";
  pin.goarch = std::string(HostGOARCH());
  return pin;
}

}  // namespace kivo::luascripts::testing

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kivo::luascripts::testing {

// A tar archive built entry by entry, then gzip-compressed.
class TarBuilder {
 public:
  TarBuilder& File(const std::string& name, const std::string& data) { return Entry(name, '0', data, ""); }
  TarBuilder& Dir(const std::string& name) { return Entry(name, '5', "", ""); }
  TarBuilder& Link(const std::string& name, const std::string& target, char type = '2') {
    return Entry(name, type, "", target);
  }
  // Appends one ustar header, the data and its padding. The other adders all end here, differing
  // in the type byte: '0' file, '5' directory, '2' symbolic link. It returns the builder so that
  // calls can be chained.
  TarBuilder& Entry(const std::string& name, char type, const std::string& data, const std::string& link) {
    char h[512] = {};
    // At most 99 characters of the name are kept, the hundredth byte being the NUL.
    std::snprintf(h, 100, "%s", name.c_str());
    std::snprintf(h + 100, 8, "%07o", 0644);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    // Sizes are octal text: 1 MiB becomes "00004000000", eleven digits and a NUL.
    std::snprintf(h + 124, 12, "%011o", static_cast<unsigned>(data.size()));
    std::snprintf(h + 136, 12, "%011o", 0);
    h[156] = type;
    std::snprintf(h + 157, 100, "%s", link.c_str());
    // The literal is split so that the zeros are not read as part of the octal escape.
    std::memcpy(h + 257, "ustar\0" "00", 8);
    // The checksum is defined over the header with its own field filled with spaces, so this must
    // come after all other fields and before the sum.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    // Bytes are summed as unsigned; signed characters above 127 would lower the sum.
    for (unsigned char c : std::string(h, 512)) sum += c;
    // Six digits and a NUL take seven bytes, and the eighth keeps the space set above.
    std::snprintf(h + 148, 8, "%06o", sum);
    tar_.append(h, 512);
    tar_ += data;
    // Fills the last 512-byte block: 1000 bytes get 24 more, and a length already divisible by 512
    // gets none thanks to the outer remainder.
    tar_.append((512 - data.size() % 512) % 512, '\0');
    return *this;
  }
  // Two zero blocks mark the end of an archive. They are added to a copy, so more entries can
  // follow.
  std::string Tar() const { return tar_ + std::string(1024, '\0'); }
  std::string Gz() const { return Gzip(Tar()); }

  static std::string Gzip(const std::string& in) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own.
    deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // With this much room a single deflate call with Z_FINISH can take all the input and finish
    // the stream.
    std::string out(deflateBound(&z, in.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  }

 private:
  std::string tar_;
};

// A one-thread HTTP/1.1 server on 127.0.0.1 answering from a handler.
class HttpServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::string> headers;  // "Name: value"
  };
  using Handler = std::function<Reply(const std::string& path)>;

  // The port stays 0 for bind, so the kernel picks a free one and getsockname reports it. The
  // thread starts last, when the socket listens and all members exist.
  explicit HttpServer(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // The flag alone would not wake a thread blocked in accept4; shutting the socket down does. The
  // join must finish before the members that Serve uses are destroyed.
  ~HttpServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, so the caller can read it while requests still arrive.
  std::vector<std::string> Paths() {
    std::lock_guard<std::mutex> l(mu_);
    return paths_;
  }

 private:
  // Handles one connection at a time and one request on each. A failing accept4 ends the thread,
  // which is also how the destructor stops it.
  void Serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // Reads to the blank line after the headers and ignores a request body.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      const auto sp1 = req.find(' ');
      const auto sp2 = req.find(' ', sp1 + 1);
      // Takes what lies between the first two spaces: "GET /a HTTP/1.1" has them at 3 and 6, which
      // gives two characters from 4 on, "/a".
      const std::string path = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
      {
        std::lock_guard<std::mutex> l(mu_);
        paths_.push_back(path);
      }
      // Runs on the server's thread and outside the lock, so a handler may call Paths() itself.
      // State it shares with the test is the test's to guard.
      Reply r = handler_(path);
      std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Length: " +
                        std::to_string(r.body.size()) + "\r\nConnection: close\r\n";
      for (const auto& h : r.headers) out += h + "\r\n";
      out += "\r\n" + r.body;
      // write may take only part of the data, so the loop goes on from the offset reached.
      for (size_t off = 0; off < out.size();) {
        ssize_t n = ::write(c, out.data() + off, out.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }
  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards paths_, which the server's thread appends to while a test may be reading it.
  std::mutex mu_;
  std::vector<std::string> paths_;
};

}  // namespace kivo::luascripts::testing
