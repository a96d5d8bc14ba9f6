// JSON forms of the vector settings: `DistanceMetric` and `PqConfig`, through util/json.
//
// A metric is written as its bare name ("L2", "Cosine", "InnerProduct"). Two readers:
//   - read_metric_name: the name alone. After any JSON whitespace, a JSON string matched with
//     exact case against the three names; another text fails "unknown variant `IP`, expected
//     one of `L2`, `Cosine`, `InnerProduct`", another kind of value "invalid type: integer `1`,
//     expected variant identifier", the end of the input "EOF while parsing a value".
//   - read_json: the metric as an enumeration value, its name (matched as above) or the one-key
//     object {"Cosine":null}. Every record that holds a metric reads it with this one.
//
// PqConfig is written compact with its keys in field order:
//   {"dim":128,"num_sub":32,"num_centroids":256,"metric":"L2","max_iter":20}
// and read with the shared record rules (util/json/read.h): all five keys required, any order,
// unknown keys skipped, the array form [128,32,256,"L2",20] accepted, integers as u64.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "engine/vector/distance.h"
#include "engine/vector/pq.h"
#include "util/json/read.h"
#include "util/json/writer.h"

namespace zududor::engine::vector {

void write_json(json::Writer& w, DistanceMetric metric);
void write_json(json::Writer& w, const PqConfig& config);

json::Status read_metric_name(json::Deserializer& d, DistanceMetric& metric);
json::Status read_json(json::Deserializer& d, DistanceMetric& metric);
json::Status read_json(json::Deserializer& d, PqConfig& config);

// The JSON text of a metric ("\"Cosine\"") or of a settings record.
std::string to_json(DistanceMetric metric);
std::string to_json(const PqConfig& config);

}  // namespace zududor::engine::vector
