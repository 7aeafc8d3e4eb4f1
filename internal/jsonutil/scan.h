// A strict JSON check that copies no value: for request bodies of up to
// 96 MiB staged in a file mapping, where building the document (or even
// one string token of it) on the heap would hold as much memory as the
// body.
//
// ScanObject accepts exactly one JSON value (RFC 8259) that is an object:
// valid UTF-8 with no byte-order mark, strings without raw control
// characters and with valid escapes (a \u surrogate only as a complete
// pair), numbers in JSON's grammar whose value a double can hold (one that
// overflows it is refused; one that underflows reads as zero), no repeated key in any object, objects
// and arrays nested at most `max_depth` deep, nothing but white space after
// the value. It returns the top-level members in order, each with its key
// (unescaped) and the raw text of its value as a view into `body`. Work and
// memory are one pass over the body plus the keys of the open objects.
//
// Thread-safety: pure function.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kivo::jsonutil {

struct ScannedMember {
  std::string key;
  std::string_view raw;  // into the scanned body
};

Result<std::vector<ScannedMember>> ScanObject(std::string_view body, size_t max_depth = 64);

// The top-level members of an object read from the start of `text` for as
// long as it is valid JSON, for a reader that must learn what a cut or
// malformed message was meant to be (its type member, say). Each member
// returned is whole as far as the text goes (a number at the very end of
// the text may have been cut), no two share a key, and nothing past the
// first fault is read. The text's UTF-8 is not checked. Empty when the
// text does not open an object.
std::vector<ScannedMember> LeadingMembers(std::string_view text, size_t max_depth = 64);

}  // namespace kivo::jsonutil
