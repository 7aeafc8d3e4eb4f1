/*
 * Finds and decodes a content object's manifest, and turns a selection of references into a stored
 * copy that can be sent. Preparing runs in fixed steps: the scan fills a Builder with entries,
 * file inputs and one reader for each file; the manifest is encoded once with placeholder digests;
 * the import pulls the files through the readers, which hash them; then the listings are verified
 * and the real digests replace the placeholders. From the import on, a lease is held on the new
 * object, so each later exit must release it.
 */
#include "engine/content/directory_snapshot.h"

#include <string>
#include <vector>

#include "engine/errors.h"
#include "engine/content/streams.h"
#include "internal/cryptoutil/cryptoutil.h"

namespace kivo::engine::content {
namespace {

Error Changed() { return NewErr(kSourceChanged, "source changed during preparation"); }
Error Limit(std::string msg) { return NewErr(kLimitExceeded, std::move(msg)); }

// Reads a part's bytes whole: its in-memory data or its stored file, which
// must hold exactly the declared size.
Result<std::string> ReadPartBytes(const runtime::Context& ctx, ContentStore& cs, const PartRec& p) {
  if (p.data) return *p.data;
  auto rc = cs.OpenPart(ctx, p);
  if (!rc) return Fail(rc.error());
  // Allocates the declared size before a byte is read, so a caller must bound p.desc.Size first,
  // as DirectoryManifest does.
  std::string out(static_cast<size_t>(p.desc.Size), '\0');
  CtxReader cr(ctx, **rc);
  Status got = wire::ReadFull(cr, {reinterpret_cast<uint8_t*>(out.data()), out.size()});
  // The check for trailing bytes runs only after a full read and while the stream is still open.
  // Both results are kept until after Close, so no outcome leaves the stream open.
  Status end = got ? ExpectEOF(ctx, **rc) : Status(Ok());
  (void)(*rc)->Close();
  if (!got) return Fail(NewErr(kResourceExpired, "the stored file is gone").WithCause(got.error()));
  if (!end) return Fail(end.error());
  return out;
}

// The stream the import copies one snapshot file from: it opens the source
// on the first read and checks it against the meta of the scan, hashes
// every byte, and after the end opens the source once more to prove that
// the file did not change while it was read.
class SnapshotReader final : public wire::Reader {
 public:
  SnapshotReader(const runtime::Context& ctx, std::shared_ptr<FileSource> source, FileMeta expected)
      : ctx_(ctx), source_(std::move(source)), expected_(std::move(expected)) {}
  ~SnapshotReader() override { CloseStream(); }
  SnapshotReader(const SnapshotReader&) = delete;
  SnapshotReader& operator=(const SnapshotReader&) = delete;

  Result<size_t> Read(std::span<uint8_t> p) override {
    if (done_) return Fail(wire::kEOF);
    if (auto e = ctx_.Err()) return Fail(CtxErr(*e));
    // Opening waits for the first read, so a scan of many files keeps no stream open for them.
    if (!stream_) {
      auto opened = source_->Open(ctx_);
      if (!opened) return Fail(SourceErr(ctx_, opened.error()));
      stream_ = std::move(opened->Stream);
      // The stream is moved out first so that CloseStream can close it when the meta differs. A
      // source that opens without a stream is treated as changed too.
      if (!(opened->Meta == expected_) || !stream_) {
        CloseStream();
        return Fail(Changed());
      }
    }
    auto n = stream_->Read(p);
    if (n) {
      hash_.Update(p.first(*n));
      return n;
    }
    if (!n.error().Is(wire::kEOF)) return n;
    CloseStream();
    done_ = true;
    // The source is opened again before EOF is passed on. If its meta went from version v1 to v2
    // during the read, the importer gets an error in place of the end and cannot take the bytes
    // for a complete file.
    auto again = source_->Open(ctx_);
    if (!again) return Fail(SourceErr(ctx_, again.error()));
    if (again->Stream) (void)again->Stream->Close();
    if (!(again->Meta == expected_)) return Fail(Changed());
    return Fail(wire::kEOF);
  }

  std::string HexDigest() {
    const auto d = hash_.Finish();
    return HexLower(d);
  }

 private:
  static std::string HexLower(const cryptoutil::Digest& d) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    s.reserve(64);
    for (uint8_t b : d) {
      s.push_back(kHex[b >> 4]);
      s.push_back(kHex[b & 15]);
    }
    return s;
  }
  void CloseStream() {
    if (stream_) (void)stream_->Close();
    stream_.reset();
  }

  const runtime::Context& ctx_;
  std::shared_ptr<FileSource> source_;
  FileMeta expected_;
  std::unique_ptr<wire::ReadCloser> stream_;
  cryptoutil::Sha256Stream hash_;
  bool done_ = false;
};

// The snapshot being built: manifest, file inputs and their readers.
struct Builder {
  const runtime::Context& ctx;
  const SnapshotSettings& s;
  directory::Manifest m;
  int64_t total = 0;
  // readers[i] feeds files[i], which holds only a plain pointer to it. The readers live on the
  // heap so that growth of the vector does not move them, and they must outlast the import and the
  // digest step.
  std::vector<std::unique_ptr<SnapshotReader>> readers;
  std::vector<FileInput> files;

  Status Add(int64_t root, std::string path, bool dir, int64_t size, const std::shared_ptr<FileSource>& src,
             const std::optional<FileMeta>& expected, std::string_view root_name) {
    if (m.Entries.size() >= directory::kMaxEntries) return Fail(Limit("too many directory entries"));
    if (dir) {
      m.Entries.push_back({root, std::move(path), true, 0, size, ""});
      return Ok();
    }
    // Subtracting avoids overflow: an accepted file never takes total past this limit, while total
    // + size could wrap for a huge size. With a limit of 10 and 5 bytes taken, a file of 6 is
    // refused because 6 > 5.
    if (size > s.cross_network_file_max_bytes - total) return Fail(CrossNetworkLimitError());
    if (files.size() >= directory::kMaxFiles) return Fail(Limit("directory file limit exceeded"));
    const int64_t per_file = s.max_file_bytes != 0 ? s.max_file_bytes : s.max_total_bytes;
    if (size > per_file || size < 0) return Fail(Limit("directory file limit exceeded"));
    total += size;
    if (total > s.max_total_bytes) return Fail(Limit("directory total limit exceeded"));
    if (!src) return Fail(NewErr(kUnsupported, "selection source is unavailable"));
    auto opened = src->Open(ctx);
    if (!opened) return Fail(SourceErr(ctx, opened.error()));
    if (opened->Stream) (void)opened->Stream->Close();
    // Files from a listing come with a size alone, so only that is compared; a single selected
    // file must also match the meta recorded earlier, if there is one. The meta seen here becomes
    // the baseline for the reader's two later checks.
    if (opened->Meta.Size != size || (expected && !(opened->Meta == *expected))) return Fail(Changed());
    readers.push_back(std::make_unique<SnapshotReader>(ctx, src, opened->Meta));
    const int64_t index = static_cast<int64_t>(files.size());
    // "sub/b.txt" is imported as "b.txt"; a single file has an empty path and takes the name of
    // its root.
    const size_t slash = path.rfind('/');
    std::string name = path.empty() ? std::string(root_name)
                                    : (slash == std::string::npos ? path : path.substr(slash + 1));
    files.push_back(FileInput{std::move(name), "", size, readers.back().get(), nullptr});
    m.Entries.push_back({root, std::move(path), false, index, size, std::string(64, '0')});
    return Ok();
  }
};

}  // namespace

Error CrossNetworkLimitError() { return NewErr(kLimitExceeded, "files exceed the cross-network file limit"); }

bool IsCrossNetworkLimitError(const Error& e) {
  const Error* c = e.FindCoded();
  // Other limit errors share the code, so the message must match as well and has to stay identical
  // to the text in CrossNetworkLimitError.
  return c != nullptr && c->code() == kLimitExceeded &&
         c->message() == "files exceed the cross-network file limit";
}

Result<std::optional<directory::Manifest>> DirectoryManifest(const runtime::Context& ctx, ContentStore& cs,
                                                             const ContentObj& obj) {
  std::vector<int64_t> sizes;
  const PartRec* manifest = nullptr;
  // Goes on through the parts even after a manifest is found, to catch a second one and to gather
  // every file size for the decoder.
  for (const auto& p : obj.parts) {
    if (p.desc.Kind == kKindFile) sizes.push_back(p.desc.Size);
    if (p.desc.MIME == directory::kManifestType) {
      if (manifest != nullptr) return Fail(NewErr(kInvalidArgument, "duplicate directory manifest"));
      manifest = &p;
    }
  }
  if (manifest == nullptr) return std::optional<directory::Manifest>();
  auto invalid = [] { return NewErr(kInvalidArgument, "invalid directory manifest"); };
  // Bounded before anything is read: the declared size came with the content.
  if (manifest->desc.Size < 1 || static_cast<uint64_t>(manifest->desc.Size) > directory::kMaxManifestBytes)
    return Fail(invalid());
  auto bytes = ReadPartBytes(ctx, cs, *manifest);
  if (!bytes) return Fail(bytes.error());
  auto m = directory::Decode(*bytes, sizes);
  if (!m) return Fail(invalid().WithCause(m.error()));
  return std::optional<directory::Manifest>(std::move(*m));
}

Result<std::shared_ptr<ContentObj>> PrepareDirectory(const runtime::Context& ctx, ContentStore& cs,
                                                     const ContentObj& sel, const SnapshotSettings& s,
                                                     const std::function<void(std::string_view)>& set_stage) {
  if (!s.sync_enabled || !s.sync_files) return Fail(NewErr(kSyncDisabled, "directory send is disabled"));
  if (!s.backend_takes_files)
    return Fail(NewErr(kSyncDisabled, "directory send is disabled by backend policy"));
  // Add alone would let empty files and bare directories through a limit of 0, as 0 > 0 is false.
  if (s.cross_network_file_max_bytes == 0) return Fail(CrossNetworkLimitError());
  if (set_stage) set_stage("scanning");
  if (sel.parts.size() > directory::kMaxRoots) return Fail(Limit("too many selected roots"));

  Builder b{ctx, s, {}, 0, {}, {}};
  std::vector<DirectoryListing> listings;
  for (size_t i = 0; i < sel.parts.size(); ++i) {
    const PartRec& part = sel.parts[i];
    const int64_t root = static_cast<int64_t>(i);
    if (part.desc.Kind != kKindFile)
      return Fail(NewErr(kUnsupported, "directory selections cannot contain alternate formats"));
    auto* dir = dynamic_cast<DirectorySource*>(part.src.get());
    if (part.desc.MIME == directory::kDirectoryReferenceType && dir == nullptr)
      return Fail(NewErr(kUnsupported, "directory source adapter unavailable"));
    b.m.Roots.push_back({part.desc.Name, dir != nullptr});
    if (dir != nullptr) {
      auto listing = dir->ReadDirectory(ctx);
      if (!listing) return Fail(SourceErr(ctx, listing.error()));
      listings.push_back(std::move(*listing));
      for (const auto& e : listings.back().Entries) {
        if (auto st = b.Add(root, e.Path, e.Directory, e.Size, e.Source, std::nullopt, part.desc.Name); !st)
          return Fail(st.error());
      }
    } else {
      if (!part.src) return Fail(NewErr(kUnsupported, "selection source is unavailable"));
      if (auto st = b.Add(root, "", false, part.desc.Size, part.src, part.meta, part.desc.Name); !st)
        return Fail(st.error());
    }
  }
  std::vector<int64_t> sizes;
  sizes.reserve(b.files.size());
  for (const auto& f : b.files) sizes.push_back(f.Size);
  if (auto v = b.m.Validate(sizes); !v)
    return Fail(NewErr(kInvalidArgument, "invalid selected directory structure").WithCause(v.error()));
  std::string first = directory::Encode(b.m);
  if (first.size() > directory::kMaxManifestBytes) return Fail(Limit("directory manifest limit exceeded"));
  if (set_stage) set_stage("preparing");

  ContentInput in;
  in.SourceApplication = sourceapp::Clone(sel.source);
  // The input holds plain pointers to this reader and to those in b.readers, so both must live
  // until ImportContent returns.
  wire::MemoryReader manifest_reader(first);
  in.Representations.push_back(
      {std::string(directory::kManifestType), static_cast<int64_t>(first.size()), &manifest_reader});
  in.Files = std::move(b.files);
  auto handle = cs.ImportContent(ctx, in);
  if (!handle) return Fail(handle.error());
  // Uses the background context so that giving back the lease does not depend on ctx, which may
  // have been cancelled.
  auto release = [&] { (void)cs.ReleaseContent(runtime::Context::Background(), handle->LeaseID); };

  // Runs after the copy because the readers watch only the files they know and cannot notice an
  // entry added to a tree meanwhile.
  for (const auto& l : listings) {
    if (!l.Verify) {
      release();
      return Fail(NewErr(kInvalidArgument, "invalid directory listing"));
    }
    if (auto v = l.Verify(ctx); !v) {
      release();
      return Fail(SourceErr(ctx, v.error()));
    }
  }
  for (auto& e : b.m.Entries)
    if (!e.Directory) e.SHA256 = b.readers[static_cast<size_t>(e.File)]->HexDigest();
  auto second = std::make_shared<const std::string>(directory::Encode(b.m));
  if (second->size() != first.size()) {  // cannot happen: digests replace placeholders of their length
    release();
    return Fail(NewErr(kInternal, "directory manifest changed its length"));
  }
  std::shared_ptr<ContentObj> obj;
  {
    // The first part is the manifest. Its data is swapped in and the reference added under one
    // lock, before the release below, so that the object outlives its lease.
    base::MutexLock l(cs.mu());
    auto found = cs.LeasedLocked(handle->LeaseID, handle->Content.Parts.front().ID);
    if (found) {
      obj = found->first;
      found->second->data = second;
      obj->refs++;
    }
  }
  release();
  if (!obj) return Fail(NewErr(kResourceExpired, "the snapshot is no longer available"));
  return obj;
}

}  // namespace kivo::engine::content
