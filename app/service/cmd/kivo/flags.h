// Per-command flag sets: one or two leading dashes, values after "=" or as
// the next word, switches by name; parsing stops at the first positional
// word or after "--". Errors are the texts of goformat.h; "-h", "-help" and
// "--help" that no flag claims are a help request (IsHelpRequest).
//
// A set given an error output (SetErrorOutput) also writes each flag error
// there, followed by "Usage of <name>:" and one entry per flag with its help
// text and its non-zero default (Defaults), before Parse returns the error.
// Sets without one print nothing.
//
// ParseInterspersed is the form most commands use: it keeps parsing after
// each positional word, so flags may follow arguments.
//
// Thread-safety: a FlagSet belongs to one thread.
#pragma once

#include <cstdint>
#include <cstdio>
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
  // `usage` is the flag's help text in the usage summary.
  void Bool(std::string name, bool* target, bool def, std::string usage = {});
  void String(std::string name, std::string* target, std::string def, std::string usage = {});
  void Int(std::string name, int64_t* target, int64_t def, std::string usage = {});
  void Duration(std::string name, int64_t* target_ns, int64_t def_ns, std::string usage = {});
  // A repeatable list: each value is split at commas, each piece trimmed,
  // and the non-empty pieces appended.
  void StringList(std::string name, std::vector<std::string>* target, std::string usage = {});

  // Where flag errors and the usage summary are written (nullptr: nowhere).
  void SetErrorOutput(std::FILE* out) { err_out_ = out; }
  // The usage summary: every flag in name order, as FlagDefaultsEntry
  // writes it.
  std::string Defaults() const;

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
    std::string usage;
    std::string def_text;  // the default as the summary shows it; empty when zero
  };
  const Flag* Find(std::string_view name) const;
  Status SetValue(const Flag& f, std::string_view value, bool has_value);
  Status ParseFlags(const std::vector<std::string>& args);

  std::string name_;
  std::vector<Flag> flags_;
  std::set<const void*> set_targets_;
  std::vector<std::string> rest_;
  std::FILE* err_out_ = nullptr;
};

bool IsHelpRequest(const Error& e);

// Parses flags, collects each positional word and goes on parsing after it.
Result<std::vector<std::string>> ParseInterspersed(FlagSet& fs, std::vector<std::string> args);

// True when "-h" or "--help" appears before the first "--".
bool HasHelpFlag(const std::vector<std::string>& args);
// True when any argument is "--json", "-json", "--json=true" or "-json=true".
bool HasJsonWord(const std::vector<std::string>& args);

}  // namespace kivo::cli
