// Text tables: each column as wide as its widest cell plus two blanks, the
// last column unpadded, one row a line.
//
// Thread-safety: pure function.
#pragma once

#include <string>
#include <vector>

namespace kivo::cli {

std::string AlignColumns(const std::vector<std::vector<std::string>>& rows);

}  // namespace kivo::cli
