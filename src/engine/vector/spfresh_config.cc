/*
 * Supplies the default settings, checks a configuration's values, and turns it into JSON and back.
 * Reading fills the fields but does not judge them, so a configuration that came from text still
 * has to pass `validate` before an index is built on it. The defaults pass `validate` for every
 * nonzero dimension.
 */
#include "engine/vector/spfresh_config.h"

#include <fmt/format.h>

#include <limits>

#include "engine/vector/config_json.h"
#include "util/json/writer.h"

namespace zududor::engine::vector {

SpFreshConfig SpFreshConfig::defaults_for(std::uint64_t dim, DistanceMetric metric) {
  // The search goes downward from dim / 4, capped at 255, to the first divisor of dim. For dim
  // 1536 it starts at 384, is cut to 255 and stops at 192, so each subspace spans 8 dimensions.
  // For dim 7 it starts at 1, which divides everything, so the loop always ends.
  std::uint64_t num_sub = dim < 4 ? 1 : dim / 4;
  if (num_sub > kMaxSpFreshCodeBytes) num_sub = kMaxSpFreshCodeBytes;
  while (num_sub > 1 && dim % num_sub != 0) --num_sub;
  SpFreshConfig c;
  c.dim = dim;
  c.nlist = 256;
  c.nprobe = 8;
  c.metric = metric;
  c.pq = PqConfig{dim, num_sub, 256, metric, 20};
  c.max_iter = 20;
  c.compact_delete_ratio = 0.3f;
  return c;
}

TextStatus SpFreshConfig::validate() const {
  // Checked first, so the later zero test on `dim` covers `pq.dim` as well.
  if (dim != pq.dim) return text_error(fmt::format("IVF dim ({}) must match PQ dim ({})", dim, pq.dim));
  if (nlist == 0) return text_error("nlist must be > 0");
  if (nprobe == 0) return text_error("nprobe must be > 0");
  if (dim == 0) return text_error("dim must be > 0");
  if (pq.num_sub == 0 || pq.num_sub > kMaxSpFreshCodeBytes) {
    return text_error(fmt::format(
        "PQ num_sub ({}) must be between 1 and 255: codes are stored with a one-byte length", pq.num_sub));
  }
  return {};
}

std::string SpFreshConfig::to_json() const {
  json::Writer w(128);
  w.begin_object();
  w.key("dim").value(dim);
  w.key("nlist").value(nlist);
  w.key("nprobe").value(nprobe);
  w.key("metric");
  write_json(w, metric);
  w.key("pq");
  write_json(w, pq);
  w.key("max_iter").value(max_iter);
  w.key("split_threshold").value(split_threshold);
  w.key("merge_threshold").value(merge_threshold);
  w.key("compact_delete_ratio").value(compact_delete_ratio);
  w.end_object();
  return std::move(w).take();
}

json::Result<SpFreshConfig> SpFreshConfig::from_json(std::string_view text) { return json::from_json<SpFreshConfig>(text); }

json::Status read_json(json::Deserializer& d, SpFreshConfig& c) {
  // The writer turns a ratio that is not finite into null; read it back as NaN.
  auto ratio = [&c](json::Deserializer& e) -> json::Status {
    auto is_null = e.take_null();
    if (!is_null) return std::unexpected(std::move(is_null).error());
    if (*is_null) {
      c.compact_delete_ratio = std::numeric_limits<float>::quiet_NaN();
      return {};
    }
    return json::read_json(e, c.compact_delete_ratio);
  };
  // The ratio goes through the lambda because its field may hold null; the other eight are read
  // straight into `c`.
  return json::read_struct(d, "struct SpFreshConfig", json::field("dim", c.dim), json::field("nlist", c.nlist),
                           json::field("nprobe", c.nprobe), json::field("metric", c.metric), json::field("pq", c.pq),
                           json::field("max_iter", c.max_iter), json::field("split_threshold", c.split_threshold),
                           json::field("merge_threshold", c.merge_threshold),
                           json::field("compact_delete_ratio", ratio));
}

}  // namespace zududor::engine::vector
