// The string, math and table libraries, and the pattern search that the
// string library runs under the execution budget.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/luavm/pm/pm.h"
#include "internal/luavm/state.h"

namespace kivo::luavm {

// Each opener registers its module table as a global and returns 1 with the
// table pushed. OpenString also makes the table the metatable of strings.
int OpenString(LState* L);
int OpenMath(LState* L);
int OpenTable(LState* L);

// The matcher's hook that charges b one native unit per instruction (the
// units granted in batches counted down by the matcher itself) and bulk
// scans in one amount.
pm::StepHook BudgetStepHook(Budget* b);

// Pattern search under the budget: charges the pattern and subject length
// as scanned bytes and one native unit per matcher instruction; raises the
// budget's error when it runs out.
std::pair<std::vector<pm::MatchData>, std::optional<pm::Error>> PmFind(LState* L, std::string_view pattern,
                                                                         std::string_view src, size_t start,
                                                                         int limit);

// What a list of matches holds in memory, as gmatch and gsub charge it to
// the allocation budget: the list's block and every match's capture slots.
size_t MatchListBytes(const std::vector<pm::MatchData>& ms);

// The largest string that repetition, concatenation and formatting build
// while a budget is installed.
inline constexpr int64_t kMaxStringSize = 1048576;

// UTF-8 helpers shared with the sandbox's utf8 table.
bool ValidUtf8(std::string_view s);
// Decodes one code point at s[i]; returns its length (1 for a malformed
// byte, with *cp set to U+FFFD).
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t* cp);
void AppendUtf8(std::string& out, uint32_t cp);

}  // namespace kivo::luavm
