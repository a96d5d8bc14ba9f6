/*
 * Turns the runs collected in a Report into a text report on standard output and a JSON file. Both
 * outputs first reduce every group of runs to its median, in the order of report.runs, then look
 * medians up by workload and engine name to form ratios. The engine named by kSelf is the one
 * compared, and the others are its peers. An optional value that was not measured prints as a dash
 * in the text and is left out of the JSON.
 */
#include "bench/db_bench/report.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>

#include "util/json/writer.h"

namespace db_bench {
namespace {

constexpr std::string_view kSelf = "zududor";

// The format arrives as a parameter, so fmt cannot check it at compile time and a malformed one
// throws when used. With {:.2f}, 1.5 becomes 1.50.
std::string optional_text(const std::optional<double>& value, std::string_view format) {
  return value ? fmt::format(fmt::runtime(format), *value) : "-";
}

// The median of every group of runs, in report order.
std::vector<Measurement> medians(const Report& report) {
  // Element i belongs to report.runs[i], which write_json relies on. The caller stores a group at
  // workload index times engine count plus engine index: with 3 engines, workload 1 and engine 2
  // are at 5.
  std::vector<Measurement> out;
  for (const auto& runs : report.runs) out.push_back(median_of(runs));
  return out;
}

// The result points into `all`, so it is valid only while that vector lives unchanged. Null means
// the engine has no median for the workload, as when --engines leaves it out.
const Measurement* find(const std::vector<Measurement>& all, const std::string& workload, std::string_view engine) {
  for (const Measurement& m : all) {
    if (m.workload == workload && m.engine == engine) return &m;
  }
  return nullptr;
}

}  // namespace

void print_table(const Report& report) {
  const std::vector<Measurement> all = medians(report);
  fmt::print("\ndb_bench: N={} repeats={} (medians), compression={}, nproc={}\n{}\n", report.num, report.repeats,
             report.compression, report.nproc, report.command);
  for (const std::string& note : report.notes) fmt::print("note: {}\n", note);
  fmt::print("\n{:<19} {:<11} {:>9} {:>12} {:>9} {:>9} {:>6} {:>9} {:>8} {:>8} {:>10}\n", "workload", "engine", "ops",
             "ops/s", "p50 us", "p99 us", "WA", "disk MiB", "RSS MiB", "anon MiB", "writes/s");
  std::string current;
  const auto mib = [](const std::optional<std::uint64_t>& bytes) {
    return bytes ? std::optional<double>(static_cast<double>(*bytes) / 1048576.0) : std::nullopt;
  };
  for (const Measurement& m : all) {
    // Medians of one workload are adjacent, so a change of name starts a new group.
    if (m.workload != current && !current.empty()) fmt::print("\n");
    current = m.workload;
    fmt::print("{:<19} {:<11} {:>9} {:>12.0f} {:>9.2f} {:>9.2f} {:>6} {:>9} {:>8} {:>8} {:>10}\n", m.workload,
               m.engine, m.ops, m.ops_per_sec(), m.p50_us, m.p99_us, optional_text(m.write_amp, "{:.2f}"),
               optional_text(mib(m.disk_bytes), "{:.1f}"), optional_text(mib(m.peak_rss_bytes), "{:.0f}"),
               optional_text(mib(m.peak_anon_bytes), "{:.0f}"), optional_text(m.writer_ops_per_sec, "{:.0f}"));
  }
  fmt::print(
      "\nZududOR's ops/s as a ratio of each peer's; then against the goal (ops/s of the fastest peer, p99 of the "
      "peer with the lowest, disk of the smallest):\n{:<19}",
      "workload");
  for (const EngineKind& engine : report.engines) {
    if (engine.name != kSelf) fmt::print(" {:>14}", "vs " + engine.name);
  }
  fmt::print(" {:>10} {:>10} {:>10}\n", "ops/best", "p99/best", "disk/min");
  // The loop above left the last workload's name here. Without clearing it, a report with a single
  // workload would skip its only ratio line.
  current.clear();
  for (const Measurement& m : all) {
    if (m.workload == current) continue;
    current = m.workload;
    const Measurement* self = find(all, m.workload, kSelf);
    if (!self) continue;
    fmt::print("{:<19}", m.workload);
    for (const EngineKind& engine : report.engines) {
      if (engine.name == kSelf) continue;
      const Measurement* peer = find(all, m.workload, engine.name);
      fmt::print(" {:>14}", peer && peer->ops_per_sec() > 0
                                ? fmt::format("{:.2f}x", self->ops_per_sec() / peer->ops_per_sec())
                                : "-");
    }
    // Each best is chosen on its own, so the three may come from different peers. With peers at
    // 200 and 100 ops/s and p99 of 16 and 10 us, the bests are 200 and 10; 300 ops/s and 8 us then
    // print as 1.50x and 0.80x. Higher is better for ops/s, lower for p99 and disk.
    std::optional<double> best_ops, best_p99, least_disk;
    for (const Measurement& peer : all) {
      if (peer.workload != m.workload || peer.engine == kSelf) continue;
      best_ops = std::max(best_ops.value_or(0), peer.ops_per_sec());
      best_p99 = std::min(best_p99.value_or(peer.p99_us), peer.p99_us);
      if (peer.disk_bytes) least_disk = std::min(least_disk.value_or(*peer.disk_bytes), double(*peer.disk_bytes));
    }
    // A missing side or a zero divisor yields no ratio, which also covers a report without peers.
    const auto ratio = [](std::optional<double> mine, std::optional<double> theirs) {
      return mine && theirs && *theirs > 0 ? std::optional<double>(*mine / *theirs) : std::nullopt;
    };
    const std::optional<double> disk =
        self->disk_bytes ? std::optional<double>(static_cast<double>(*self->disk_bytes)) : std::nullopt;
    fmt::print(" {:>10} {:>10} {:>10}\n", optional_text(ratio(self->ops_per_sec(), best_ops), "{:.2f}x"),
               optional_text(ratio(self->p99_us, best_p99), "{:.2f}x"), optional_text(ratio(disk, least_disk), "{:.2f}x"));
  }
  fmt::print("\nBytes written to tables (WA):\n");
  for (const EngineKind& engine : report.engines) fmt::print("  {:<8} {}\n", engine.name, engine.write_bytes_source);
}

void write_json(const Report& report, const std::filesystem::path& file) {
  using zududor::json::Writer;
  const auto write_measurement = [](Writer& w, const Measurement& m) {
    w.key("workload").value(m.workload).key("engine").value(m.engine).key("ops").value(m.ops);
    w.key("seconds").value(m.seconds).key("ops_per_sec").value(m.ops_per_sec());
    w.key("p50_us").value(m.p50_us).key("p99_us").value(m.p99_us);
    // Optional values get a key only when present, so readers must accept its absence. Sizes stay
    // in bytes here, while the table shows MiB.
    if (m.write_amp) w.key("write_amp").value(*m.write_amp);
    if (m.disk_bytes) w.key("disk_bytes").value(*m.disk_bytes);
    if (m.peak_rss_bytes) w.key("peak_rss_bytes").value(*m.peak_rss_bytes);
    if (m.peak_anon_bytes) w.key("peak_anon_bytes").value(*m.peak_anon_bytes);
    if (m.writer_ops_per_sec) w.key("writer_ops_per_sec").value(*m.writer_ops_per_sec);
  };
  Writer w;
  w.begin_object().key("num").value(report.num).key("repeats").value(report.repeats);
  w.key("nproc").value(report.nproc).key("command").value(report.command);
  w.key("compression").value(report.compression);
  w.key("write_bytes_source").begin_object();
  for (const EngineKind& engine : report.engines) w.key(engine.name).value(engine.write_bytes_source);
  w.end_object();
  w.key("results").begin_array();
  const std::vector<Measurement> all = medians(report);
  for (std::size_t i = 0; i < all.size(); ++i) {
    w.begin_object();
    write_measurement(w, all[i]);
    w.key("runs").begin_array();
    // The single runs behind the median, found by the same index i.
    for (const Measurement& run : report.runs[i]) {
      w.begin_object();
      write_measurement(w, run);
      w.end_object();
    }
    w.end_array();
    const Measurement* self = find(all, all[i].workload, kSelf);
    // Above 1 means kSelf did more ops/s than this engine. Its own entry has no such key, nor does
    // one whose ops/s is zero.
    if (self && all[i].engine != kSelf && all[i].ops_per_sec() > 0) {
      w.key("zududor_ratio").value(self->ops_per_sec() / all[i].ops_per_sec());
    }
    w.end_object();
  }
  w.end_array().end_object();
  std::ofstream(file) << w.text() << "\n";
}

}  // namespace db_bench
