// NodeStatsReporter: in shard mode the node tells the catalogue, once per interval (a
// minute), what each of its open shards holds: for every column family of every open shard,
// the memtable and SST figures of the shard's database (ShardEngine::collect_stats, which
// first opens assigned shards that are not open yet). The catalogue keeps the latest report
// of each node.
//
// One thread: sleep the interval (a fresh wait after each cycle, so reports are the interval
// plus one cycle apart; nothing is caught up), collect, report on a catalogue client of its
// own. A failed report logs "failed to report node stats: {}" at warn and is dropped; the next
// one goes out a whole interval later. A report is sent even when no shard is open.
//
// stop() ends the reporter before the shards are closed at shutdown, so that no cycle reopens
// them: it wakes the sleep, waits for a cycle under way, and no cycle starts after it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/shard/shard_engine.h"
#include "network/metadata_client/metadata_client.h"

namespace zududor::network::shardnode {

inline constexpr std::chrono::seconds kNodeStatsInterval{60};

class NodeStatsReporter {
 public:
  // Starts the reporter's thread; the first report leaves one interval from now.
  NodeStatsReporter(std::shared_ptr<metadata_client::MetadataClient> client,
                    std::shared_ptr<engine::shard::ShardEngine> engine,
                    std::chrono::milliseconds interval = kNodeStatsInterval);
  ~NodeStatsReporter();  // stop()
  NodeStatsReporter(const NodeStatsReporter&) = delete;
  NodeStatsReporter& operator=(const NodeStatsReporter&) = delete;

  void stop();

 private:
  void run(std::stop_token stop);

  const std::shared_ptr<metadata_client::MetadataClient> client_;
  const std::shared_ptr<engine::shard::ShardEngine> engine_;
  const std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;
};

}  // namespace zududor::network::shardnode
