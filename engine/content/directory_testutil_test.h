// Helpers shared by the directory snapshot tests: lent tree files, and
// selections built as the clipboard adapter imports them.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/content/directory_snapshot.h"
#include "engine/content/content_testutil_test.h"
#include "internal/cryptoutil/cryptoutil.h"

namespace kivo::engine::content::testing {

// A lent file of a tree (the scan is open 1, the read open 2, the check
// after the end open 3).
inline std::shared_ptr<FakeSource> TreeFile(std::string data) {
  return std::make_shared<FakeSource>("/home/u/tree-file", std::move(data));
}

inline PartRec RootPart(std::string name, std::shared_ptr<FileSource> src, int64_t size = 0,
                        FileMeta meta = {}) {
  PartRec p;
  p.desc.Kind = std::string(kKindFile);
  p.desc.Name = std::move(name);
  p.desc.Size = size;
  p.desc.MIME = dynamic_cast<DirectorySource*>(src.get()) != nullptr ? std::string(kDirectoryReferenceMIME)
                                                                     : "application/octet-stream";
  p.desc.Referenced = true;
  p.src = std::move(src);
  p.meta = meta;
  return p;
}

// A selection of lent roots, numbered as an import numbers them.
inline std::shared_ptr<ContentObj> Selection(std::vector<PartRec> parts) {
  auto obj = std::make_shared<ContentObj>();
  obj->id = "selection";
  for (size_t i = 0; i < parts.size(); ++i) parts[i].desc.ID = fmt::format("p{}", i + 1);
  obj->parts = std::move(parts);
  return obj;
}

inline PartRec SingleFileRoot(std::string name, const std::shared_ptr<FakeSource>& f) {
  return RootPart(std::move(name), f, static_cast<int64_t>(f->data.size()),
                  FileMeta{static_cast<int64_t>(f->data.size()), f->version});
}

inline SnapshotSettings OpenSettings() {
  SnapshotSettings s;
  s.sync_enabled = true;
  s.sync_files = true;
  s.backend_takes_files = true;
  s.cross_network_file_max_bytes = int64_t{100} << 20;
  s.max_file_bytes = int64_t{64} << 20;
  s.max_total_bytes = int64_t{4} << 30;
  return s;
}

// A tree "docs" with a.txt, sub/ and sub/b.txt below it.
struct Tree {
  std::shared_ptr<FakeSource> a = TreeFile("alpha");
  std::shared_ptr<FakeSource> b = TreeFile("bravo!");
  std::shared_ptr<FakeDirSource> dir = std::make_shared<FakeDirSource>();
  Tree() {
    dir->entries = {{"", true, 0, nullptr},
                    {"a.txt", false, 5, a},
                    {"sub", true, 0, nullptr},
                    {"sub/b.txt", false, 6, b}};
  }
};

// The bytes of a part read through the store.
inline std::string ReadPart(ContentStore& cs, const PartRec& p) {
  auto rc = cs.OpenPart(runtime::Context::Background(), p);
  if (!rc) return "error: " + rc.error().message();
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = (*rc)->Read(buf);
    if (!n) break;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
  (void)(*rc)->Close();
  return out;
}

}  // namespace kivo::engine::content::testing
