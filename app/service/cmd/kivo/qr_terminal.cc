// The pairing code as a QR code drawn with half-block characters, two
// module rows per text line, black on white.
//
// libqrencode is opened when the first code is drawn instead of linked:
// only `kivo device add` draws one, and every other command would pay for
// loading it (and the threads library it needs) at start-up.
#include <dlfcn.h>
#include <qrencode.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <memory>

#include "app/service/cmd/kivo/pairing.h"

namespace kivo::cli {
namespace {

struct QrApi {
  QRcode* (*encode)(const char*, int, QRecLevel) = nullptr;
  void (*free)(QRcode*) = nullptr;
};

// Null when the library or one of its two functions is missing; then no
// code is drawn, as when the encoder fails. The handle is never closed.
const QrApi* Qr() {
  static const QrApi* const api = []() -> const QrApi* {
    void* lib = ::dlopen("libqrencode.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return nullptr;
    static QrApi a;
    a.encode = reinterpret_cast<QRcode* (*)(const char*, int, QRecLevel)>(::dlsym(lib, "QRcode_encodeString8bit"));
    a.free = reinterpret_cast<void (*)(QRcode*)>(::dlsym(lib, "QRcode_free"));
    if (a.encode == nullptr || a.free == nullptr) return nullptr;
    return &a;
  }();
  return api;
}

}  // namespace

int TerminalWidth(int fd) {
  if (::isatty(fd) == 0) return 0;
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return 0;
  return ws.ws_col;
}

std::string RenderTerminalQR(std::string_view text, int width, bool styled) {
  if (text.empty() || !styled) return {};
  const QrApi* lib = Qr();
  if (lib == nullptr) return {};
  std::string s(text);
  std::unique_ptr<QRcode, void (*)(QRcode*)> qr(lib->encode(s.c_str(), 0, QR_ECLEVEL_M), lib->free);
  if (!qr) return {};
  const int n = qr->width;
  // libqrencode gives the bare symbol; the quiet zone is 4 modules, of
  // which 2 are kept as the margin.
  const int margin = 2;
  const int size = n + 2 * margin;
  if (width > 0 && width < size + 2) return {};
  auto dark = [&](int row, int col) {
    int r = row - margin, c = col - margin;
    if (r < 0 || c < 0 || r >= n || c >= n) return false;
    return (qr->data[r * n + c] & 1) != 0;
  };
  std::string out;
  for (int row = 0; row < size; row += 2) {
    out += "  \x1b[30;47m";
    for (int col = 0; col < size; ++col) {
      bool up = dark(row, col), down = row + 1 < size && dark(row + 1, col);
      out += up && down ? "█" : up ? "▀" : down ? "▄" : " ";
    }
    out += "\x1b[0m\n";
  }
  return out;
}

}  // namespace kivo::cli
