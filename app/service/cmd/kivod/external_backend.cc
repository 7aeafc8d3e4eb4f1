/*
 * Answers the external API's requests from a node. Reads go from NodeBackend straight to the node,
 * while a write runs through RunExternalWrite, which knows the node only as ExternalWritePorts and
 * fixes the order: import under a lease, copy in mode "system", commit, release. Copying before
 * committing means that a failed copy commits nothing, whereas a failed commit leaves the
 * clipboard changed and says so in its error. Received content flows the other way, as a stream
 * that owns the engine's reader.
 */
#include "app/service/cmd/kivod/external_backend.h"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "app/service/internal/host/node.h"
#include "engine/content/content_store.h"
#include "engine/errors.h"
#include "internal/wire/stream.h"

namespace kivo::kivod {
namespace {

Error AdapterUnavailable() { return engine::NewErr(engine::kUnavailable, "desktop adapter request failed"); }

// Closes the staged files an import read from.
struct OpenFiles {
  // Descriptors are added as soon as they are opened, so if the third file fails to open, the
  // first two are still closed on return.
  std::vector<int> fds;
  ~OpenFiles() {
    for (int fd : fds) ::close(fd);
  }
};

}  // namespace

Result<extapi::WriteResult> RunExternalWrite(ExternalWritePorts& ports, const runtime::Context& ctx,
                                             const extapi::ContentInput& content, const std::string& mode, bool sync,
                                             const std::string& request_id) {
  // The readers borrow the upload's bytes and staged files for the import.
  engine::content::ContentInput in;
  // The import input holds raw pointers to these readers. Each is allocated separately, so growth
  // of the vector moves the owning pointers but not the readers themselves.
  std::vector<std::unique_ptr<wire::Reader>> readers;
  OpenFiles files;
  for (const auto& r : content.representations) {
    readers.push_back(std::make_unique<wire::MemoryReader>(std::string_view(r.data)));
    engine::content::RepresentationInput rep;
    rep.MIME = r.mime;
    rep.Size = static_cast<int64_t>(r.data.size());
    rep.Reader = readers.back().get();
    in.Representations.push_back(rep);
  }
  for (const auto& f : content.files) {
    // O_NOFOLLOW refuses a staged path whose last component is a symbolic link, and O_CLOEXEC
    // keeps the descriptor out of programs the process executes.
    int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return Fail(engine::NewErr(engine::kInternal, "cannot read the uploaded file"));
    files.fds.push_back(fd);
    readers.push_back(std::make_unique<wire::FdReader>(fd));
    engine::content::FileInput fi;
    fi.Name = f.name;
    fi.MIME = f.mime;
    // The size comes from the upload's record; the file is not measured again here.
    fi.Size = f.size;
    fi.Reader = readers.back().get();
    in.Files.push_back(std::move(fi));
  }
  auto h = ports.Import(ctx, in);
  if (!h) return Fail(h.error());
  struct ReleaseAtEnd {
    ExternalWritePorts& p;
    std::string lease;
    // Declared only after a successful import, so there is always a lease to return. From here on
    // every way out, success included, releases it.
    ~ReleaseAtEnd() { p.Release(lease); }
  } release{ports, h->LeaseID};

  // Stays 0 unless the mode is "system", since no other mode publishes a change here.
  uint64_t seq = 0;
  if (mode == "system") {
    auto copied = ports.SystemCopy(ctx, request_id, h->Content.ID);
    if (!copied) return Fail(copied.error());
    seq = *copied;
  }
  engine::CommitRequest req;
  req.request_id = request_id;
  req.lease_id = h->LeaseID;
  // The caller's flag is inverted: sync == true gives local_only == false.
  req.local_only = !sync;
  auto r = ports.Commit(ctx, req);
  if (mode == "system") {
    // The system clipboard holds the content already; a clip that was not
    // stored is still a failed write, reported with the commit's reason.
    if (!r) return Fail(r.error().Wrap("the clipboard was written but the clip was not stored"));
    // A commit call can succeed and still end in another phase. Its attached error is preferred,
    // as it carries the reason; without one, a general internal error is returned.
    if (r->phase != "committed") {
      if (r->error) return Fail(r->error->Wrap("the clipboard was written but the clip was not stored"));
      return Fail(engine::NewErr(engine::kInternal, "the clipboard was written but the clip was not stored"));
    }
  }
  // Reached in mode "system" only after a stored clip; otherwise this is the first check of the
  // call's failure, followed by the error attached to its result.
  if (!r) return Fail(r.error());
  if (r->error) return Fail(*r->error);
  return extapi::WriteResult{r->sync_disposition, seq};
}

namespace {

// A received part's reader as the server's byte stream; destroying it
// releases the content lease.
class ReceivedStream final : public server::ByteStream {
 public:
  explicit ReceivedStream(std::unique_ptr<engine::PartByteReader> r) : r_(std::move(r)) {}
  Result<size_t> Read(std::span<char> out) override {
    // The server offers chars and the engine fills uint8_t; the same buffer is viewed as bytes, so
    // nothing is copied in between.
    return r_->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
  }

 private:
  std::unique_ptr<engine::PartByteReader> r_;
};

class NodePorts final : public ExternalWritePorts {
 public:
  explicit NodePorts(host::Node& node) : node_(node) {}
  Result<engine::content::ContentHandle> Import(const runtime::Context& ctx,
                                                const engine::content::ContentInput& in) override {
    engine::content::ContentStore* store = node_.ExternalImportStore();
    // A node may have no store, which becomes an "unavailable" error before any reader is touched.
    if (store == nullptr) return Fail(engine::NewErr(engine::kUnavailable, "the content store is not installed"));
    return store->ImportContent(ctx, in);
  }
  Result<uint64_t> SystemCopy(const runtime::Context& ctx, const std::string& request_id,
                              const std::string& content_id) override {
    // The bridge need not support external copies. The pointer form of dynamic_cast gives null for
    // one that does not, and that becomes the adapter error instead of an exception.
    auto* copier = dynamic_cast<ExternalCopier*>(&node_.SystemClipboard());
    if (copier == nullptr) return Fail(AdapterUnavailable());
    return copier->CopyExternal(ctx, content_id, request_id);
  }
  Result<engine::SubmissionResult> Commit(const runtime::Context& ctx, const engine::CommitRequest& req) override {
    return node_.Engine().CommitContent(ctx, req);
  }
  // The outcome is discarded because this runs from a destructor in RunExternalWrite, where no
  // caller is left to take an error.
  void Release(const std::string& lease_id) override {
    // A cancelled request still gives its lease back.
    if (engine::content::ContentStore* store = node_.ExternalImportStore())
      (void)store->ReleaseContent(runtime::Context::Background(), lease_id);
  }

 private:
  host::Node& node_;
};

class NodeBackend final : public extapi::Backend {
 public:
  // Both members refer to the same node and own nothing of it.
  explicit NodeBackend(host::Node& node) : node_(node), ports_(node) {}

  // While a clipboard loop runs over the desktop clipboard.
  bool ExternalSystemAvailable() override { return node_.SystemClipboard().Attached(); }
  Result<clip::Snapshot> ExternalSystemSnapshot(const extapi::Ctx& ctx) override { return node_.SystemClipboard().Read(ctx); }
  Result<extapi::WriteResult> ExternalWrite(const extapi::Ctx& ctx, const extapi::ContentInput& content,
                                            const std::string& mode, bool sync,
                                            const std::string& request_id) override {
    return RunExternalWrite(ports_, ctx, content, mode, sync, request_id);
  }
  Result<std::vector<engine::ReceivedContent>> Received(const extapi::Ctx& ctx) override {
    return node_.ReceivedEntries(ctx);
  }
  Result<server::HistoryContent> ReceivedContent(const extapi::Ctx& ctx, const std::string& receipt_id,
                                                 int part) override {
    auto c = node_.OpenReceivedPart(ctx, receipt_id, part);
    if (!c) return Fail(c.error());
    server::HistoryContent out;
    out.mime = c->mime;
    out.name = c->name;
    out.size = c->size;
    // The reader moves into the stream, so the content lease lasts until the server destroys the
    // stream and not just until this call returns.
    out.stream = std::make_unique<ReceivedStream>(std::move(c->reader));
    return out;
  }

 private:
  host::Node& node_;
  NodePorts ports_;
};

}  // namespace

std::unique_ptr<extapi::Backend> NewNodeExternalBackend(host::Node& node) {
  return std::make_unique<NodeBackend>(node);
}

}  // namespace kivo::kivod
