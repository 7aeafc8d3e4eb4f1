// catalogueFeed: the loader of a window's search catalogue and history
// counts.
//
// It owns what the window knows of the service's facet catalogue (the
// candidates of the tag, source and extension fields, each field's base
// list as the last fresh read gave it, and whether that list was whole)
// and of the counts (the search's own, for the filters the search field
// and the popover show, and the sidebar's), with the key each read was
// asked under and the cancel of the read in flight. Views read the
// candidates and the counts; an answer is taken only while its key is
// still the one last asked, so a read that a newer one superseded changes
// nothing.
//
// The reads run on the mirror's tasks (liveState::loadCatalogue,
// loadSidebarCounts and requestCounts, live_search.cc): the mirror asks the
// feed what is due, which makes that read the current one and cancels the
// older, hands it the new read's cancel, and on the UI thread gives it the
// answer. liveState holds one feed.
//
// Thread-safety: the UI thread only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/desktop/internal/desktopui/mirror/live_search.h"
#include "internal/runtime/context.h"

namespace kivo::desktopui {

// The fields of the catalogue, in the order they are read.
inline constexpr const char* kCatalogueFields[] = {"tag", "source", "extension"};

// Candidates by catalogue field.
using candidateLists = std::map<std::string, std::vector<HistorySearchCandidate>>;

// One catalogue read: what it asks and what it starts from.
struct catalogueRead {
  bool fresh = false;                // the fields' base lists are read again
  std::optional<std::string> field;  // the field whose prefix is read too; none: no prefix read
  std::string prefix;
  uint64_t serial = 0;     // the window's applied serial it reads at
  std::string key;         // the key it was asked under
  std::string settledKey;  // the key the same words have once it is applied
  // Each field's base list and whether it is whole, as the read starts;
  // a fresh read replaces them.
  candidateLists base;
  std::map<std::string, bool> complete;
};

// What a catalogue read found: each field's base, the base merged with the
// prefix's candidates, and whether the base is whole.
struct catalogueAnswer {
  candidateLists base, merged;
  std::map<std::string, bool> complete;
};

// One kind of count request: the key it was last asked under, the cancel
// of its read, and the counts of the last answer under that key.
template <class Key>
class countsSlot {
 public:
  const searchCounts& counts() const { return counts_; }
  // A request under `asked`: false when that is the current key (its read
  // ran or runs); else `asked` becomes current and the older read is
  // cancelled.
  bool ask(const Key& asked) {
    if (asked == key_) return false;
    key_ = asked;
    if (cancel_) cancel_();
    return true;
  }
  void started(runtime::CancelFunc cancel) { cancel_ = std::move(cancel); }
  // The answer of the read asked under `asked`: taken while that key is
  // still current.
  void answered(const Key& asked, searchCounts counts) {
    if (key_ == asked) counts_ = std::move(counts);
  }
  // Forgets the key and the counts; an answer still coming is dropped.
  void forget() {
    key_ = Key{};
    counts_.clear();
  }
  void cancel() {
    if (cancel_) cancel_();
  }
  searchCounts& countsForTesting() { return counts_; }

 private:
  Key key_{};
  runtime::CancelFunc cancel_;
  searchCounts counts_;
};

class catalogueFeed {
 public:
  // The searches a count request of the search asked about, at the
  // window's applied serial then; none since the search was invalidated.
  using countRequest = std::optional<std::pair<std::vector<HistorySearchQuery>, uint64_t>>;

  catalogueFeed() = default;
  catalogueFeed(const catalogueFeed&) = delete;
  catalogueFeed& operator=(const catalogueFeed&) = delete;

  // --- what the views read ---
  const candidateLists& candidates() const { return catalogue_; }
  // The field's base list is its whole list (no prefix read is needed).
  bool complete(const std::string& field) const;
  // The applied serial the base lists were read at.
  uint64_t baseSerial() const { return baseSerial_; }
  const searchCounts& counts() const { return search_.counts(); }
  const searchCounts& sidebarCounts() const { return sidebar_.counts(); }
  // The sidebar's count of `q`, else the search's; none when neither has it.
  std::optional<uint64_t> countFor(const HistorySearchQuery& q) const;

  // --- the catalogue read (its mirror's) ---
  // The read the search field asks for at the window's applied serial:
  // `field` and `prefix` are those of its tag, source or extension word
  // (none: no such word). None when the catalogue answers that already or
  // its read is in flight; a read returned is the current one, and the
  // older read has been cancelled.
  std::optional<catalogueRead> catalogueDue(const std::optional<std::string>& field, const std::string& prefix,
                                            uint64_t serial);
  void catalogueStarted(runtime::CancelFunc cancel) { catalogueCancel_ = std::move(cancel); }
  // Takes the answer of `read`; false (nothing changes) when a later read
  // became current meanwhile.
  bool catalogueAnswered(const catalogueRead& read, catalogueAnswer answer);

  // --- the counts (its mirror's) ---
  countsSlot<countRequest>& searchCountsSlot() { return search_; }
  countsSlot<std::string>& sidebarCountsSlot() { return sidebar_; }

  // Views and benchmarks that draw a given catalogue or counts write them here.
  candidateLists& candidatesForTesting() { return catalogue_; }
  searchCounts& countsForTesting() { return search_.countsForTesting(); }
  searchCounts& sidebarCountsForTesting() { return sidebar_.countsForTesting(); }

 private:
  std::string catalogueKey_;
  runtime::CancelFunc catalogueCancel_;
  uint64_t baseSerial_ = 0;
  bool hasBase_ = false;
  candidateLists base_;
  std::map<std::string, bool> complete_;
  candidateLists catalogue_;
  countsSlot<countRequest> search_;
  countsSlot<std::string> sidebar_;
};

}  // namespace kivo::desktopui
