/*
 * Supplies the two update sources behind one interface: one that fails each call and one that
 * forwards to the desktop update package. A factory turns a config into a fresh source; Manifest
 * is called first and Open then on the same object, because the underlying source carries the
 * choice from one to the other. Open hands back a stream that owns the downloaded file.
 */
#include "app/service/cmd/kivod/update_source.h"

#include <cstdlib>

#include "internal/desktopupdate/desktopupdate.h"

namespace kivo::kivod {
namespace {

class LeastSource final : public UpdateSource {
 public:
  Result<std::string> Manifest(const runtime::Context&) override { return Fail(Missing()); }
  Result<std::unique_ptr<server::ByteStream>> Open(const runtime::Context&, const std::string&) override {
    return Fail(Missing());
  }

 private:
  static Error Missing() { return Error::Coded("unavailable", "desktop updates are not part of this build"); }
};

// The verified archive as the broker streams it; the staging directory goes
// with the stream.
class ArchiveStream final : public server::ByteStream {
 public:
  explicit ArchiveStream(std::unique_ptr<desktopupdate::TemporaryFile> f) : file_(std::move(f)) {}
  Result<size_t> Read(std::span<char> out) override { return file_->Read(out); }

 private:
  std::unique_ptr<desktopupdate::TemporaryFile> file_;
};

class ReleaseSource final : public UpdateSource {
 public:
  explicit ReleaseSource(const UpdateSourceConfig& c) {
    src_.base = c.base;
    src_.target = c.target;
    src_.key = c.key;
    src_.current_version = c.current_version;
    src_.release_origin = c.base;
    std::string channel = c.channel, language = c.language;
    // The strings are captured by value because the config is only a reference and may be gone
    // when the hook runs. An empty setting leaves the hook unset.
    if (!channel.empty()) src_.channel = [channel] { return channel; };
    if (!language.empty()) src_.language = [language] { return language; };
  }
  Result<std::string> Manifest(const runtime::Context& ctx) override { return src_.Manifest(ctx); }
  Result<std::unique_ptr<server::ByteStream>> Open(const runtime::Context& ctx, const std::string& url) override {
    auto f = src_.Open(ctx, url);
    if (!f) return Fail(f.error());
    // Ownership of the temporary file moves into the stream, so the file lives just as long as its
    // reader.
    return std::make_unique<ArchiveStream>(std::move(*f));
  }

 private:
  desktopupdate::Source src_;
};

}  // namespace

std::optional<NumberedVersion> ParseNumberedVersion(std::string_view s) {
  // The qualifier matters: without it the call would find this function itself and recurse.
  // "1.2.3-build.45" becomes {1, 2, 3, 45}.
  auto v = desktopupdate::ParseNumberedVersion(s);
  if (!v) return std::nullopt;
  return NumberedVersion{v->major, v->minor, v->patch, v->build};
}

std::string ReleaseServer() {
  const char* v = std::getenv("KIVO_RELEASE_SERVER_URL");
  // A variable that is set but empty counts as unset.
  return v && *v ? std::string(v) : std::string(kReleaseServer);
}

UpdateSourceFactory LeastUpdateSources() {
  return [](const UpdateSourceConfig&) { return std::make_shared<LeastSource>(); };
}

UpdateSourceFactory ReleaseUpdateSources() {
  return [](const UpdateSourceConfig& c) { return std::make_shared<ReleaseSource>(c); };
}

}  // namespace kivo::kivod
