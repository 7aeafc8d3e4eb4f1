// Content keys: how the clipboard road compares clipboard content by value.
//
// HashContentParts is the parts hash that send sets carry (it must equal the
// content hash of a clipboard snapshot, so that peers agree): representations
// sorted by MIME type, then files sorted by name; original images by their
// digest, other representations by their bytes, files by name and size only.
//
// ContentKey is the key the observation state compares. It is stricter than
// the parts hash in two places, because a key that stays equal while the
// content changed makes a real copy read as "unchanged" and never sync:
// each file part also contributes its recorded SHA-256 or, without one, its
// file identity (device, inode, size, modification time), and a lent file
// also the host's reference and the version read when it was lent; and a
// representation whose file cannot be read in full contributes that file's
// identity, or a fresh random value when not even that can be read, so an
// unreadable reading never matches an earlier one. Then "/copy/<copy id>"
// for directory references, or "/image/<sha256 of the file image>".
//
// Thread-safety: pure functions (they read files named by the parts).
#pragma once

#include <span>
#include <string>

#include "engine/road/content.h"

namespace kivo::engine::road {

// 64 lower-case hex digits; empty for no parts.
std::string HashContentParts(std::span<const PartRec> parts);

// The key of `c`; empty for null.
std::string ContentKey(const ContentObj* c);

// The diagnostic content kind: "text", "image", "files", "mixed" or
// "unknown" (null or no parts).
std::string ContentKind(const ContentObj* c);

}  // namespace kivo::engine::road
