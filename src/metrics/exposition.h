// The Prometheus text exposition format (version 0.0.4) of the registry's metrics.
//
// Families are written in ascending order of name and the series of a family in ascending
// order of their label pairs; a family without any series is left out. Each family is
//   # HELP name help
//   # TYPE name counter|gauge|histogram
// followed by one line per sample, `name{label="value",...} value`. A histogram series gives
// one name_bucket line per upper bound in ascending order with the extra label le (the last
// bound "+Inf"), holding cumulative counts, then name_sum and name_count. Help texts escape
// backslash and newline; label values also escape the double quote. Values use the shortest
// decimal form that reads back exactly ("1", "0.25", "1e+20"), and "+Inf", "-Inf", "NaN".
#pragma once

#include <prometheus/metric_family.h>

#include <expected>
#include <string>
#include <vector>

namespace zududor::metrics {

// Encodes `families`. Fails, with a message naming the family, on a metric or label name the
// format does not allow or on a metric kind other than counter, gauge and histogram.
std::expected<std::string, std::string> encode_text(std::vector<prometheus::MetricFamily> families);

// The scrape text: the default registry's families encoded as above, or, if encoding fails,
// the single line "# ERROR encoding metrics: {message}"; then the whole of EXTRA_METRICS.
std::string gather_metrics();

}  // namespace zududor::metrics
