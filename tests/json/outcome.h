// Reads one JSON text as a named type and reports the outcome as text, so that tables of
// cases can state what each input gives: "OK " and the value written back with the writer,
// or the error's full text ("<message> at line L column C").
//
// Types: u64 u32 u16 u8 i64 i32 f64 f32 bool string opt_u64 vec_u8 vec_f32 unit, and the
// test records of records.h: branch_status branch_meta causal_step op vim single pair
// cf_options tuple.
#pragma once

#include <string>
#include <string_view>

#include "util/json/value_reader.h"

namespace zududor::json::testing {

// Through the pull parser.
std::string outcome(std::string_view type, std::string_view input);

// Through parse_value and a ValueReader over the tree.
std::string tree_outcome(std::string_view type, std::string_view input, ValueReaderOptions options = {});

}  // namespace zududor::json::testing
