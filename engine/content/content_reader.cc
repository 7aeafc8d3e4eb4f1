#include "engine/content/content_reader.h"

#include "engine/errors.h"

namespace kivo::engine::content {

ContentReader::~ContentReader() { (void)Close(); }

Status ContentReader::CheckOpen() {
  base::MutexLock l(mu_);
  if (dead_) return Fail(ErrClosed());
  if (done_) return Fail(kClosedPipe);
  return Ok();
}

Result<size_t> ContentReader::Read(std::span<uint8_t> p) {
  if (auto s = CheckOpen(); !s) return Fail(s.error());
  return rc_->Read(p);
}

Result<size_t> ContentReader::ReadAt(std::span<uint8_t> p, int64_t offset) {
  if (auto s = CheckOpen(); !s) return Fail(s.error());
  auto* ra = dynamic_cast<ReaderAt*>(rc_.get());
  if (ra == nullptr) return Fail(NewErr(kUnsupported, "content reader does not support random access"));
  return ra->ReadAt(p, offset);
}

Status ContentReader::CloseStream() {
  if (stream_closed_.exchange(true)) return Ok();
  return rc_->Close();
}

Status ContentReader::Close() {
  {
    base::MutexLock l(mu_);
    if (done_) return Ok();
    done_ = true;
  }
  Status closed = CloseStream();
  std::string dir;
  {
    base::MutexLock l(store_.mu());
    store_.ForgetReader(this);
    dir = store_.UnrefLocked(*obj_);
  }
  store_.RemoveDir(dir);
  return closed;
}

void ContentReader::Abort() {
  {
    base::MutexLock l(mu_);
    dead_ = true;
  }
  (void)CloseStream();
}

Result<std::unique_ptr<wire::ReadCloser>> ContentStore::OpenPart(const runtime::Context& ctx, const PartRec& part) {
  if (part.data) return std::unique_ptr<wire::ReadCloser>(std::make_unique<MemoryPartStream>(part.data));
  if (part.src) {
    auto opened = part.src->Open(ctx);
    if (!opened) return Fail(SourceErr(ctx, opened.error()));
    if (!(opened->Meta == part.meta)) {
      if (opened->Stream) (void)opened->Stream->Close();
      return Fail(NewErr(kSourceChanged, "the file changed after it was added"));
    }
    if (!opened->Stream) return Fail(NewErr(kUnavailable, "cannot open the file"));
    return std::move(opened->Stream);
  }
  if (!part.root) return Fail(NewErr(kResourceExpired, "the stored file is gone"));
  auto fd = part.root->OpenRead(part.rel);
  if (!fd) return Fail(NewErr(kResourceExpired, "the stored file is gone").WithCause(fd.error()));
  return std::unique_ptr<wire::ReadCloser>(std::make_unique<FileStream>(std::move(*fd)));
}

Result<std::unique_ptr<ContentReader>> ContentStore::ReadContent(const runtime::Context& ctx,
                                                                 std::string_view lease_id,
                                                                 std::string_view part_id) {
  auto held = Hold(lease_id, part_id);
  if (!held) return Fail(held.error());
  auto& [obj, part] = *held;
  auto rc = OpenPart(ctx, part);
  if (!rc) {
    Unref(obj);
    return Fail(rc.error());
  }
  auto reader = std::make_unique<ContentReader>(*this, obj, std::move(*rc));
  base::MutexLock l(mu_);
  readers_.insert(reader.get());
  return reader;
}

Result<std::string> ContentStore::LocalFilePath(const runtime::Context&, std::string_view lease_id,
                                                std::string_view part_id) {
  base::MutexLock l(mu_);
  auto found = LeasedLocked(lease_id, part_id);
  if (!found) return Fail(found.error());
  const PartRec& p = *found->second;
  if (p.desc.Kind == kKindFile && !p.path.empty() && !p.src) return p.path;
  return Fail(NewErr(kUnsupported, "this file is managed by the host; use FileReference"));
}

Result<std::string> ContentStore::FileReference(const runtime::Context& ctx, std::string_view lease_id,
                                                std::string_view part_id) {
  std::shared_ptr<ContentObj> obj;
  PartRec part;
  {
    base::MutexLock l(mu_);
    auto found = LeasedLocked(lease_id, part_id);
    if (!found) return Fail(found.error());
    const PartRec& p = *found->second;
    if (p.desc.Kind != kKindFile || dynamic_cast<PersistentFileSource*>(p.src.get()) == nullptr)
      return Fail(NewErr(kUnsupported, "this file has no host reference"));
    obj = found->first;
    obj->refs++;
    part = p;
  }
  auto rc = OpenPart(ctx, part);
  Result<std::string> out = rc ? Result<std::string>(static_cast<PersistentFileSource*>(part.src.get())->PersistentRef())
                               : Result<std::string>(Fail(rc.error()));
  if (rc) (void)(*rc)->Close();
  Unref(obj);
  return out;
}

}  // namespace kivo::engine::content
