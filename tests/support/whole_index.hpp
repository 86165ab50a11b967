// The whole structural index of an input, for the tests: the windows of the
// production streams joined into one index, with room for the entries
// estimated_entry_count expects reserved first. No interpreter.
#pragma once

#include <string_view>

#include "index/structural_index.hpp"

namespace vorlane {

// The windows of a SequentialIndexStream joined, or the error it stops at.
[[nodiscard]] Result<StructuralIndex, ScanError> build_index_sequential(std::string_view input);
// The windows of a BitmapIndexStream joined, or the error it stops at.
[[nodiscard]] Result<StructuralIndex, ScanError> build_index_bitmap(std::string_view input);
// The builder the sample rule picks (prefers_bitmap_builder), as the reader picks it.
[[nodiscard]] Result<StructuralIndex, ScanError> build_index(std::string_view input);

}  // namespace vorlane
