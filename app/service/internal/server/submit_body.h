// The bodies of the submission and transfer routes, decoded in place.
//
// Such a body may hold up to 96 MiB, almost all of it one part's base64
// data. It is checked once by ScanObject (copying nothing) and then decoded
// member by member straight from its own bytes: a part's data is
// base64-decoded from the body into the part, and only the small members
// (names, formats, flags, ids) are parsed on their own. So a submission
// holds the body and its decoded content, never a parsed copy of the text
// beside them, and the body can be dropped as soon as this returns; given
// the body, the decoding of its one large part writes over the body's own
// bytes, so the two are never held side by side.
//
// Records are strict: a member the record does not define, at the top, in
// the snapshot, its source application, its parts or its files, is refused,
// as is a member of the wrong type.
//
// Thread-safety: pure functions.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/clip/snapshot.h"
#include "internal/fsutil/confined_root.h"
#include "internal/localapi/records_service.h"

namespace kivo::server {

struct SubmitBody {
  api::SubmitInput input;  // `input.snapshot` is left null
  clip::Snapshot snapshot;
};

// The body of POST /v1/submissions.
Result<SubmitBody> DecodeSubmitBody(std::string_view body);
// The same from a body given up to it: a part whose data is most of the
// body is decoded in the body's own bytes, which then become that part's
// `held` buffer (its `data` stays empty).
Result<SubmitBody> DecodeSubmitBodyInPlace(std::string body);

// A part's data decoded into a file while its body arrived; the body's
// text kept without it holds an empty string in its place.
struct StagedData {
  size_t at = 0;  // where that empty string's opening quote stands
  std::shared_ptr<const fsutil::UniqueFd> file;
  int64_t size = 0;
  std::string sha256;  // of the decoded bytes, lower-case hex
};
// The same from such a body: the part whose data is the empty string at a
// staged data's place names that file (`file`, `size`, `sha256`) instead
// of holding bytes.
Result<SubmitBody> DecodeSubmitBodyInPlace(std::string body, std::vector<StagedData> staged);

// The snapshot of a POST /v1/transfers body, checked as strictly, in its
// JSON form (null when the body has none).
Result<nlohmann::json> DecodeTransferBody(std::string_view body);

// A snapshot from the text of its JSON value (null is the empty snapshot).
Result<clip::Snapshot> DecodeSnapshot(std::string_view raw);

}  // namespace kivo::server
