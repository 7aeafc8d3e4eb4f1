// The wire declaration of a plug-in (the handshake's "expected_spec" and
// "spec") and its comparison.
//
// Thread-safety: plain values.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "plugin/rpc/codec.h"

namespace kivo::rpc {

struct ActionCueMatch {
  std::vector<std::string> required_tags;
  std::string regex;
  int64_t min_bytes = 0, max_bytes = 0;
  std::vector<std::string> mime;
  bool FromJson(const Json& j);
  OJson ToJson() const;
};

struct ActionCueSpec {
  std::vector<std::string> origins;
  int64_t priority = 0;
  std::optional<ActionCueMatch> match;
  bool FromJson(const Json& j);
  OJson ToJson() const;
};

struct ActionSpec {
  std::string id, title, icon;
  std::vector<std::string> accepts;
  std::string effect;
  std::vector<std::string> placements, post_actions;
  std::optional<ActionCueSpec> cue;
  int64_t timeout_ms = 0;
  bool FromJson(const Json& j);
  OJson ToJson() const;
};

struct EnricherSpec {
  std::vector<std::string> accepts, required_tags, triggers, annotations;
  int64_t timeout_ms = 0;
  bool FromJson(const Json& j);
  OJson ToJson() const;
};

struct Spec {
  std::string id, version;
  int64_t api_version = 0;
  std::string settings_sha256;
  std::vector<std::string> capabilities;
  std::string processor_stage, transport_kind;
  bool external_channels = false, remote_revocation = false;
  std::vector<ActionSpec> actions;
  std::optional<EnricherSpec> enricher;
  bool FromJson(const Json& j);
  OJson ToJson() const;
};

// Same declaration: an empty stage counts as "annotate", an empty action
// effect as "commit_text"; capabilities, cue origins, match tags and MIME
// types and the enricher's lists compare as sorted lists; the other lists
// compare in order.
bool Equal(const Spec& a, const Spec& b);

}  // namespace kivo::rpc
