// The search component joined to the history component.
//
// IndexSearchPort is the history's SearchPort backed by this component: the
// documents of every committed or imported row are built from the row as
// stored (inline text, or the blob just written under the history
// directory; HTML through the HTML5 parser), and the index is repaired
// when the history opens.
//
// HistoryCursors seal and open search cursors with the history's own
// cursor format and key, so search and listing cursors are one kind of
// token, bound to the engine instance and to their query.
//
// NewHistorySearchSlot is the search slot whose hits carry their items in
// the client form the history gives them (parts' availability included).
//
// The history is reached through a function because it exists only once
// the engine opened it (the real content slot's history() fits): before
// that, cursors do not open and hits carry the plain conversion.
//
// Thread-safety: the port is used by the history (its own rules); the
// cursors and the slot accept calls from any thread once the history is
// open (the engine opens it before it serves calls).
#pragma once

#include <functional>
#include <memory>

#include "engine/history/history.h"
#include "engine/history/ports.h"
#include "engine/search/cursors.h"
#include "engine/search/search_slot.h"

namespace kivo::engine::search {

using HistoryRef = std::function<history::History*()>;

std::unique_ptr<history::SearchPort> NewIndexSearchPort();

std::shared_ptr<Cursors> HistoryCursors(HistoryRef history);

// The search slot over `history`'s cursors and client conversion.
std::unique_ptr<SearchSlot> NewHistorySearchSlot(HistoryRef history);

}  // namespace kivo::engine::search
