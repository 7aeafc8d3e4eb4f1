// The body of POST /v1/submissions read a buffer at a time, for a body
// too large to be held whole (a text of tens of megabytes as base64).
//
// StageSubmitBody follows the body's strings and brackets as it arrives.
// The data of a snapshot's part ("snapshot" → "Parts" → each part's
// "Data") longer than kStagedData characters is base64-decoded as it
// arrives into an unnamed private file (O_TMPFILE, mode 0600) of `dir`,
// its SHA-256 taken on the way; everything else is kept, the staged data
// left out (its string kept empty). DecodeSubmitBodyInPlace then decodes
// what was kept as it decodes a whole body, so every member is checked the
// same way and the submission holds neither the data's text nor its bytes
// in memory. Data the body writes otherwise (its key escaped, say) is
// simply kept.
//
// The answers are those of the body read whole: a body past `cap` is 413
// and one that could not be read (cut short, say) 400, both closing the
// connection; a staged data's text that is not base64 (or a malformed
// string) makes the body undecodable, which the route answers as any body
// that does not decode, after the body was read to its end (so a body both
// malformed and too large is still refused for its size). A file that
// cannot be written is 500. A failure leaves nothing behind: the files
// have no name, and close with the last holder of the parts.
//
// Thread-safety: one call per request.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "app/service/internal/server/http.h"
#include "app/service/internal/server/submit_body.h"

namespace kivo::server {

inline constexpr size_t kStagedData = 1 << 20;

struct StagedSubmit {
  std::string kept;  // the body without its staged data
  std::vector<StagedData> staged;
  // False when the body cannot decode whatever the rest holds: a staged
  // data's text was not base64, or not a well-formed string.
  bool decodable = true;
};

Result<StagedSubmit> StageSubmitBody(const Request& req, ResponseWriter& w, size_t cap, const std::string& dir);

}  // namespace kivo::server
