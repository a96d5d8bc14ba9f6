// JSON forms of the vector settings: `PqConfig` and `DistanceMetric`.
//
// This file is the one place of the vector module that reads or writes JSON. It holds a small
// strict reader of its own until the shared JSON module (util/json) is available; swapping onto
// that module only needs the four functions below re-implemented.
//
// Writer: compact, keys in field order, integers in decimal, the metric as its bare name:
//   {"dim":128,"num_sub":32,"num_centroids":256,"metric":"L2","max_iter":20}
// Reader: an object with all five keys (any order, each once, other keys skipped with their
// values) or an array of the five values in field order. A metric is its name as a string, or a
// one-key object {"Cosine":null}. Errors read like "missing field `dim` at line 1 column 60".
#pragma once

#include <string>
#include <string_view>

#include "engine/vector/distance.h"
#include "engine/vector/pq.h"
#include "engine/vector/types.h"

namespace zududor::engine::vector {

std::string pq_config_to_json(const PqConfig& config);
TextResult<PqConfig> pq_config_from_json(std::string_view text);

// "\"L2\"", "\"Cosine\"", "\"InnerProduct\"".
std::string metric_to_json(DistanceMetric metric);
TextResult<DistanceMetric> metric_from_json(std::string_view text);

}  // namespace zududor::engine::vector
