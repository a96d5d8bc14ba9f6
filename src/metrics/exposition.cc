/*
 * Renders the registry's metric families as Prometheus text for a scrape. gather_metrics collects
 * the families and hands them to encode_text, which sorts and checks them and writes each sample
 * line through SampleWriter. An error drops the text built so far, so a scrape carries either the
 * full encoding or one error line. The extra text is appended in both cases.
 */
#include "metrics/exposition.h"

#include <fmt/format.h>
#include <prometheus/check_names.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <string_view>

#include "metrics/metrics.h"

namespace zududor::metrics {

namespace {

// With escape_quote, a"b becomes a\"b; without it the quote is copied as it stands, which is the
// rule for help texts.
void append_escaped(std::string& out, std::string_view text, bool escape_quote) {
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '"':
        if (escape_quote) {
          out += "\\\"";
          break;
        }
        // A quote that needs no escaping is copied by the default case.
        [[fallthrough]];
      default: out += c;
    }
  }
}

void append_value(std::string& out, double value) {
  // The special values are spelled out because fmt would write them as "nan" and "inf", not in the
  // spelling of the exposition format.
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", value);
  }
}

// One sample line: name{labels[,le="bound"]} value
class SampleWriter {
 public:
  // Only references are kept, so the output string and the name must outlive the writer.
  SampleWriter(std::string& out, const std::string& name) : out_(out), name_(name) {}

  // A null le means a sample without a bound. For name x, suffix _bucket, label method=put, bound
  // 0.5 and value 3 the line is x_bucket{method="put",le="0.5"} 3; without labels and bound the
  // braces are left out.
  void write(std::string_view suffix, const std::vector<prometheus::ClientMetric::Label>& labels,
             const double* le, double value) {
    out_ += name_;
    out_ += suffix;
    if (!labels.empty() || le != nullptr) {
      out_ += '{';
      // Shared by the label loop and the le pair, so a histogram without labels gets {le="0.5"}
      // with no leading comma.
      bool first = true;
      for (const auto& label : labels) {
        if (!first) out_ += ',';
        first = false;
        out_ += label.name;
        out_ += "=\"";
        append_escaped(out_, label.value, /*escape_quote=*/true);
        out_ += '"';
      }
      if (le != nullptr) {
        if (!first) out_ += ',';
        out_ += "le=\"";
        append_value(out_, *le);
        out_ += '"';
      }
      out_ += '}';
    }
    out_ += ' ';
    append_value(out_, value);
    out_ += '\n';
  }

 private:
  std::string& out_;
  const std::string& name_;
};

// Rejects other kinds before the family is written, so the default branch of the switch in
// encode_text meets only histograms.
std::expected<const char*, std::string> type_word(const prometheus::MetricFamily& family) {
  switch (family.type) {
    case prometheus::MetricType::Counter: return "counter";
    case prometheus::MetricType::Gauge: return "gauge";
    case prometheus::MetricType::Histogram: return "histogram";
    default: return std::unexpected(fmt::format("metric {} has a kind that cannot be encoded", family.name));
  }
}

std::expected<void, std::string> check_names(const prometheus::MetricFamily& family) {
  if (!prometheus::CheckMetricName(family.name)) {
    return std::unexpected(fmt::format("invalid metric name \"{}\"", family.name));
  }
  for (const auto& metric : family.metric) {
    for (const auto& label : metric.label) {
      // The writer adds le to bucket lines itself, and a histogram's own le label would appear
      // twice there. Counters and gauges may use the name.
      const bool reserved = family.type == prometheus::MetricType::Histogram && label.name == "le";
      if (!prometheus::CheckLabelName(label.name) || reserved) {
        return std::unexpected(fmt::format("invalid label name \"{}\" in metric {}", label.name, family.name));
      }
    }
  }
  return {};
}

}  // namespace

// Takes the families by value because it sorts them, their series and their labels in place.
std::expected<std::string, std::string> encode_text(std::vector<prometheus::MetricFamily> families) {
  std::sort(families.begin(), families.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  std::string out;
  for (auto& family : families) {
    // Skipped before the checks, so a family without series cannot fail the encoding through its
    // name or kind.
    if (family.metric.empty()) continue;
    const auto type = type_word(family);
    if (!type) return std::unexpected(type.error());
    if (auto checked = check_names(family); !checked) return std::unexpected(checked.error());

    // Labels have to be ordered within each series first: the sort below compares whole label
    // lists, and its result would otherwise depend on the order in which labels arrived.
    for (auto& metric : family.metric) std::sort(metric.label.begin(), metric.label.end());
    std::sort(family.metric.begin(), family.metric.end(),
              [](const auto& a, const auto& b) { return a.label < b.label; });

    out += "# HELP ";
    out += family.name;
    out += ' ';
    append_escaped(out, family.help, /*escape_quote=*/false);
    out += "\n# TYPE ";
    out += family.name;
    out += ' ';
    out += *type;
    out += '\n';

    SampleWriter writer(out, family.name);
    for (const auto& metric : family.metric) {
      switch (family.type) {
        case prometheus::MetricType::Counter: writer.write("", metric.label, nullptr, metric.counter.value); break;
        case prometheus::MetricType::Gauge: writer.write("", metric.label, nullptr, metric.gauge.value); break;
        default: {
          const auto& histogram = metric.histogram;
          // prometheus-cpp delivers the counts already cumulative and closes the list with an
          // infinite bound, so nothing is summed or added here.
          for (const auto& bucket : histogram.bucket) {
            writer.write("_bucket", metric.label, &bucket.upper_bound,
                         static_cast<double>(bucket.cumulative_count));
          }
          writer.write("_sum", metric.label, nullptr, histogram.sample_sum);
          // The conversion to double is exact for counts up to 2^53.
          writer.write("_count", metric.label, nullptr, static_cast<double>(histogram.sample_count));
        }
      }
    }
  }
  return out;
}

std::string gather_metrics() {
  std::expected<std::string, std::string> encoded;
  // Covers both collecting and encoding, so an exception from either takes the same path as an
  // encoding error.
  try {
    encoded = encode_text(default_registry().Collect());
  } catch (const std::exception& e) {
    encoded = std::unexpected(std::string(e.what()));
  }
  std::string text = encoded ? std::move(*encoded) : fmt::format("# ERROR encoding metrics: {}\n", encoded.error());
  // The text so far is empty or ends in a newline, so the appended lines start on a line of their
  // own.
  EXTRA_METRICS.append_to(text);
  return text;
}

}  // namespace zududor::metrics
