// Per-command flag sets: one or two leading dashes, values after "=" or as
// the next word, switches by name; parsing stops at the first positional
// word or after "--". Errors are the texts of goformat.h; "-h", "-help" and
// "--help" that no flag claims are a help request (IsHelpRequest).
//
// ParseInterspersed is the form most commands use: it keeps parsing after
// each positional word, so flags may follow arguments.
//
// Thread-safety: a FlagSet belongs to one thread.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kivo::cli {

inline constexpr ErrorKind kHelpRequested{"flag: help requested"};

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each target must outlive the set; it receives the default at once.
  void Bool(std::string name, bool* target, bool def);
  void String(std::string name, std::string* target, std::string def);
  void Int(std::string name, int64_t* target, int64_t def);
  void Duration(std::string name, int64_t* target_ns, int64_t def_ns);
  // A repeatable list: each value is split at commas, each piece trimmed,
  // and the non-empty pieces appended.
  void StringList(std::string name, std::vector<std::string>* target);

  Status Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Args() const { return rest_; }
  // Whether the flag (by any of the names sharing its target) was given.
  bool WasSet(std::string_view name) const;
  const std::string& name() const { return name_; }

 private:
  enum class Kind { kBool, kString, kInt, kDuration, kStringList };
  struct Flag {
    std::string name;
    Kind kind;
    void* target;
  };
  const Flag* Find(std::string_view name) const;
  Status SetValue(const Flag& f, std::string_view value, bool has_value);

  std::string name_;
  std::vector<Flag> flags_;
  std::set<const void*> set_targets_;
  std::vector<std::string> rest_;
};

bool IsHelpRequest(const Error& e);

// Parses flags, collects each positional word and goes on parsing after it.
Result<std::vector<std::string>> ParseInterspersed(FlagSet& fs, std::vector<std::string> args);

// True when "-h" or "--help" appears before the first "--".
bool HasHelpFlag(const std::vector<std::string>& args);
// True when any argument is "--json", "-json", "--json=true" or "-json=true".
bool HasJsonWord(const std::vector<std::string>& args);

}  // namespace kivo::cli
