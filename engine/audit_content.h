// What an audit trace records of a content object: its class of content,
// its size and how many things it holds. The road's traces and the plug-in
// registry's action records describe content the same way, each over its
// own part type, so both reduce their parts to AuditPart and call this.
//
// Thread-safety: a pure function.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kivo::engine {

// The facts of one part the summary looks at; the views borrow the part's
// strings for the call.
struct AuditPart {
  std::string_view kind;  // "representation" or "file"
  std::string_view mime;
  int64_t size = 0;
};

struct AuditContentSummary {
  std::string content_type;  // "text", "image", "files", "mixed", "directory", "unknown"; "" without content
  int64_t size = -1;         // -1 without content
  int64_t items = 0;
};

// The summary of a content object with `parts` (in the object's order):
// "unknown" for no part; the class the parts share ("files" for files and
// directory manifests, "image" for image/*, else "text") or "mixed"; and
// "directory" when any part is a directory reference or manifest. The size
// is the parts' total; the items are the file parts, or all parts when
// there is no file.
AuditContentSummary SummarizeContentForAudit(std::span<const AuditPart> parts);

}  // namespace kivo::engine
