// Errno values as fixed error kinds: one ErrorKind per errno, built once, so
// an errno survives any number of Wrap()s and is found again by ErrnoOf.
#include <array>
#include <cctype>
#include <cstring>
#include <functional>
#include <string>

#include "internal/fsutil/atomic_file.h"

namespace kivo::fsutil {
namespace {

constexpr int kMaxErrno = 256;

struct ErrnoTable {
  std::array<std::string, kMaxErrno> texts;
  std::array<ErrorKind, kMaxErrno> kinds;
};

const ErrnoTable& Table() {
  // Never destroyed: kinds are identities that errors may hold until exit.
  static const ErrnoTable* table = [] {
    auto* t = new ErrnoTable;
    for (int i = 0; i < kMaxErrno; ++i) {
      const char* desc = i == 0 ? nullptr : strerrordesc_np(i);
      std::string text = desc ? desc : "unknown error " + std::to_string(i);
      // Messages in this system are lower-case phrases.
      if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
      t->texts[i] = std::move(text);
      t->kinds[i] = ErrorKind{t->texts[i]};
    }
    return t;
  }();
  return *table;
}

}  // namespace

const ErrorKind& ErrnoKind(int err) {
  const ErrnoTable& t = Table();
  return t.kinds[err > 0 && err < kMaxErrno ? err : 0];
}

Error ErrnoError(std::string_view what, int err) {
  Error e = Error::Of(ErrnoKind(err));
  return what.empty() ? e : e.Wrap(what);
}

int ErrnoOf(const Error& e) {
  const ErrnoTable& t = Table();
  for (const Error* p = &e; p != nullptr; p = p->Cause()) {
    const ErrorKind* k = p->kind();
    // std::less: a total order even for pointers into different objects.
    std::less<const ErrorKind*> lt;
    if (k && !lt(k, &t.kinds[1]) && lt(k, t.kinds.data() + kMaxErrno))
      return static_cast<int>(k - t.kinds.data());
  }
  return 0;
}

}  // namespace kivo::fsutil
