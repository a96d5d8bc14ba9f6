// Configuration documents in YAML and INI, turned into the json::Value tree that JSON
// documents parse into, so that one set of typed readers (ValueReader with
// scalars_from_text) reads all three formats. Every node carries the 1-based line and column
// of its first character.
//
// YAML: maps, sequences and scalars map to objects, arrays and strings. A plain (unquoted)
// scalar that is empty, ~, null, Null or NULL becomes null, and true/True/TRUE and
// false/False/FALSE become booleans; every other scalar, numbers included, stays text and is
// converted by the typed reader where a number is wanted. Quoted scalars are always text. Map
// keys must be scalars; repeated keys are kept (the struct readers report them). A document
// with no content is an empty map. Aliases are expanded; nesting deeper than 128 levels, or
// more than 1048576 nodes after expansion, fails.
//
// INI: see the conventions in db_config_file.h. Values are text, or lists of text.
#pragma once

#include <string_view>

#include "util/json/value.h"

namespace zududor::util {

json::Result<json::Value> parse_yaml_document(std::string_view text);
json::Result<json::Value> parse_ini_document(std::string_view text);

}  // namespace zududor::util
