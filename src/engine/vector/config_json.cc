/*
 * Converts the vector settings to and from JSON text. The write_json overloads append to a writer
 * the caller owns, which lets the metric nest inside the record, and to_json runs either one on a
 * fresh writer and takes its text. The metric readers assign their output only after a name has
 * matched, so a failed read leaves it as it was.
 */
#include "engine/vector/config_json.h"

namespace zududor::engine::vector {

void write_json(json::Writer& w, DistanceMetric metric) { w.value(metric.name()); }

void write_json(json::Writer& w, const PqConfig& c) {
  w.begin_object();
  w.key("dim").value(c.dim);
  w.key("num_sub").value(c.num_sub);
  w.key("num_centroids").value(c.num_centroids);
  w.key("metric");
  write_json(w, c.metric);
  w.key("max_iter").value(c.max_iter);
  w.end_object();
}

json::Status read_metric_name(json::Deserializer& d, DistanceMetric& metric) {
  std::string name;
  if (auto s = d.read_string(name, "variant identifier"); !s) return s;
  const auto found = DistanceMetric::from_name(name);
  // fix_position attaches the reader's place in the input to an error that was built without one.
  if (!found) return std::unexpected(d.fix_position(json::Error::unknown_variant(name, DistanceMetric::kNames)));
  metric = *found;
  return {};
}

json::Status read_json(json::Deserializer& d, DistanceMetric& metric) {
  std::size_t index = 0;
  if (auto s = json::read_unit_enum(d, DistanceMetric::kNames, index); !s) return s;
  // The position in kNames is used as the enum value, so the names must stay in the order of the
  // enumerators.
  metric = static_cast<DistanceMetric::Value>(index);
  return {};
}

json::Status read_json(json::Deserializer& d, PqConfig& c) {
  // The field order here also sets the order of elements in the array form.
  return json::read_struct(d, "struct PqConfig", json::field("dim", c.dim), json::field("num_sub", c.num_sub),
                           json::field("num_centroids", c.num_centroids), json::field("metric", c.metric),
                           json::field("max_iter", c.max_iter));
}

std::string to_json(DistanceMetric metric) {
  json::Writer w;
  write_json(w, metric);
  return std::move(w).take();
}

std::string to_json(const PqConfig& config) {
  json::Writer w(96);
  write_json(w, config);
  return std::move(w).take();
}

}  // namespace zududor::engine::vector
