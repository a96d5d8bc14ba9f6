/*
 * Runs one thread that alternates an interruptible wait with collecting and sending statistics,
 * until stop() or the destructor joins it.
 */
#include "network/shardnode/node_stats_reporter.h"

#include "util/logging/logging.h"

namespace zududor::network::shardnode {

namespace {
constexpr std::string_view kLogTarget = "shardnode";
}  // namespace

NodeStatsReporter::NodeStatsReporter(std::shared_ptr<metadata_client::MetadataClient> client,
                                     std::shared_ptr<engine::shard::ShardEngine> engine,
                                     std::chrono::milliseconds interval)
    : client_(std::move(client)), engine_(std::move(engine)), interval_(interval) {
  // Started in the body, when the mutex and condition variable that run() uses already exist.
  thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

NodeStatsReporter::~NodeStatsReporter() { stop(); }

void NodeStatsReporter::stop() {
  thread_.request_stop();
  // After the first join the thread is no longer joinable, so the destructor may call stop()
  // again.
  if (thread_.joinable()) thread_.join();
}

void NodeStatsReporter::run(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // The constant false predicate ignores spurious wake-ups; only the interval or a stop
      // request ends the wait.
      wake_.wait_for(lock, stop, interval_, [] { return false; });
      if (stop.stop_requested()) return;
    }
    const engine::shard::NodeStats stats = engine_->collect_stats();
    if (auto reported = client_->report_node_stats(stats.node_id, stats.shard_stats); !reported) {
      LOG_WARN("failed to report node stats: {}", reported.error());
    }
  }
}

}  // namespace zududor::network::shardnode
