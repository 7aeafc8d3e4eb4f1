// Installing a 100 MiB verified update archive into an installation, as
// the update window does once the user said restart: the archive staged
// and verified (size, SHA-256, Ed25519 signature), its release identity
// checked, unpacked inside the installation and swapped in entry by
// entry. Floor: Debian's `tar -xzf` of the same archive into a folder on
// the same file system (what any install must at least do).
// One JSON object per line (name, items = archive bytes, median_ms,
// p99_ms); the last lines give the goal (1,500 ms) and ratio_to_floor
// (floor median / our median).
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/desktop/internal/appupdates/updater.h"
#include "internal/benchstat/stats.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/desktopupdate/desktopupdate.h"
#include "internal/encoding/encoding.h"

namespace {

using namespace kivo;
namespace fs = std::filesystem;

// 104,857,600 bytes, before the tar headers and the gzip framing.
constexpr int64_t kPayload = 100LL << 20;

// Writes one 512-byte ustar header. Numbers are zero-padded octal text ending in a NUL, so a size
// of 26,214,400 becomes "00144000000". The name is copied with no length check and has to fit the
// 100 bytes before the mode field.
void TarHeader(gzFile gz, const std::string& name, int64_t size, unsigned mode) {
  char h[512] = {};
  std::memcpy(h, name.data(), name.size());
  std::snprintf(h + 100, 8, "%07o", mode);
  std::snprintf(h + 108, 8, "%07o", 0);
  std::snprintf(h + 116, 8, "%07o", 0);
  std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  std::snprintf(h + 136, 12, "%011o", 0);
  h[156] = '0';
  // The literal is split because "\000" would be read as a single octal escape, losing the two
  // version digits.
  std::memcpy(h + 257, "ustar\0" "00", 8);
  // The checksum is defined over the header with its own field filled with spaces, so this must
  // come after the other fields and before the sum. The six digits and NUL written afterwards
  // leave the last space standing.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h + 148, 8, "%06o", sum);
  gzwrite(gz, h, 512);
}

void TarFile(gzFile gz, const std::string& name, const std::string& data, unsigned mode = 0644) {
  TarHeader(gz, name, static_cast<int64_t>(data.size()), mode);
  std::string block = data;
  // Tar data fills whole 512-byte blocks: the 79-byte identity text grows to 512, while empty data
  // stays empty. The header keeps the unpadded size.
  block.resize((data.size() + 511) / 512 * 512, '\0');
  gzwrite(gz, block.data(), static_cast<unsigned>(block.size()));
}

// A release of four files whose payload does not compress: the archive is
// about 100 MiB.
std::string MakeArchive(const std::string& dir) {
  std::string path = dir + "/bench-archive.tar.gz";
  // Level 1 is zlib's fastest; a higher one would only slow the setup, as random bytes do not
  // shrink.
  gzFile gz = gzopen(path.c_str(), "wb1");
  TarFile(gz, "kivo/release-identity.json",
          R"({"product":"desktop","version":"2.4.1","target":"linux-amd64","build_number":7})");
  // 25 MiB for each file, a multiple of both 512 and the 1 MiB buffer. The loop below therefore
  // writes exactly 25 buffers and needs no padding; another payload size has to keep this true.
  const int64_t part = kPayload / 4;
  std::vector<unsigned char> buf(1 << 20);
  for (const char* name : {"kivo/kivo-desktop", "kivo/kivod", "kivo/kivo", "kivo/lib/libkivo.so"}) {
    TarHeader(gz, name, part, 0755);
    for (int64_t done = 0; done < part; done += static_cast<int64_t>(buf.size())) {
      // Refilled on every pass, so that no block repeats an earlier one.
      randombytes_buf(buf.data(), buf.size());
      gzwrite(gz, buf.data(), static_cast<unsigned>(buf.size()));
    }
  }
  // Two zero blocks mark the end of a tar archive.
  std::vector<char> zeros(1024, 0);
  gzwrite(gz, zeros.data(), 1024);
  gzclose(gz);
  return path;
}

cryptoutil::Digest HashFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  cryptoutil::Sha256Stream h;
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    h.Update(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return h.Finish();
}

// Removes the bench's folder on every way out.
struct Scratch {
  std::string dir;
  // The error code overload keeps a failed removal from throwing out of the destructor.
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

}  // namespace

int main() {
  // Has to come before the random payload and the key pair. A negative result means failure; 1
  // only says that the library was already set up.
  if (sodium_init() < 0) return 1;
  const char* t = std::getenv("TMPDIR");
  Scratch scratch{std::string(t != nullptr && *t != '\0' ? t : "/tmp") + "/kivo-install-bench-XXXXXX"};
  // `mkdtemp` overwrites the six X characters in place, so `scratch.dir` holds the real name only
  // from here on.
  if (::mkdtemp(scratch.dir.data()) == nullptr) return 1;
  const std::string dir = scratch.dir;
  const std::string path = MakeArchive(dir);
  const int64_t size = static_cast<int64_t>(fs::file_size(path));

  unsigned char pub[crypto_sign_PUBLICKEYBYTES], sec[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pub, sec);
  auto digest = HashFile(path);
  unsigned char sig[crypto_sign_BYTES];
  // What is signed is the raw digest, not the archive and not the hex text stored in `art.sha256`.
  crypto_sign_detached(sig, nullptr, digest.data(), digest.size(), sec);
  desktopupdate::Artifact art;
  art.size = size;
  art.sha256 = encoding::HexEncode(std::span<const uint8_t>(digest));
  art.signature = encoding::Base64StdEncode(std::span<const uint8_t>(sig, sizeof sig));
  const std::string key = encoding::Base64StdEncode(std::span<const uint8_t>(pub, sizeof pub));

  const fs::path install = fs::path(dir) / "opt" / "kivo";
  fs::create_directories(install / "lib");
  for (const char* name : {"kivo-desktop", "kivod", "kivo", "lib/libkivo.so"}) std::ofstream(install / name) << "old";
  fs::create_directories(fs::path(dir) / "staging");

  appupdates::Updater updater(key, (install / "kivo-desktop").string());
  appupdates::UpdateSource source;
  // Takes the place of a download: both arguments are ignored and the local archive is read, so
  // network time is not part of the result. Copying, verifying and the identity check do run
  // inside the timed install.
  source.open = [&](const runtime::Context&,
                    const std::string&) -> Result<std::unique_ptr<desktopupdate::TemporaryFile>> {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto file = desktopupdate::CopyVerified(
        [fd](std::span<char> out) -> Result<size_t> {
          ssize_t n = ::read(fd, out.data(), out.size());
          if (n < 0) return Fail(Error::New("read"));
          return static_cast<size_t>(n);
        },
        key, art, dir + "/staging");
    ::close(fd);
    if (!file) return Fail(file.error());
    // These values repeat the identity text in `MakeArchive`, and the update's version below
    // carries them as well; change them together.
    if (Status st = desktopupdate::CheckReleaseIdentity(**file, "2.4.1", 7, "linux-amd64"); !st) return Fail(st.error());
    return file;
  };
  updater.SetSource(source);

  constexpr int kReps = 5;
  const std::string floor_dir = dir + "/floor";
  // Clearing the previous run's tree is part of the timed command, so the floor includes that
  // deletion.
  const std::string cmd = "rm -rf '" + floor_dir + "' && mkdir '" + floor_dir + "' && tar -xzf '" + path + "' -C '" +
                          floor_dir + "'";
  auto floor = benchstat::Measure(kReps, [&] {
    if (std::system(cmd.c_str()) != 0) std::abort();
  });
  benchstat::PrintLatency("floor_tar_xzf", size, floor);

  const appupdates::Update update{"2.4.1-build.7", "", "https://example.invalid/a.tar.gz"};
  // All runs share one updater and one installation folder, with no reset between them.
  auto installed = benchstat::Measure(kReps, [&] {
    if (Status st = updater.Install(runtime::Context::Background(), update); !st) {
      std::fprintf(stderr, "install failed: %s\n", st.error().Text().c_str());
      std::abort();
    }
  });
  benchstat::PrintLatency("verified_install", size, installed);
  // A fixed number printed beside the measured one; nothing here compares them or fails the run.
  benchstat::PrintValue("verified_install_goal", size, "median_ms", 1500, 0);
  // Above 1 the install beats plain tar: a floor of 900 ms against 1,200 ms gives 0.75.
  benchstat::PrintValue("verified_install_vs_tar_xzf", size, "ratio_to_floor", floor.median_ms / installed.median_ms,
                        3);
  return 0;
}
