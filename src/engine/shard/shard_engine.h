// ShardEngine: the shards a storage node hosts in shard mode, under the catalogue service.
//
// A shard is hosted on every node its catalogue record lists among its replicas. Hosting it
// means a database in "shard-{id}" under the data directory, a Raft group of the shard's
// replicas over that database (its WAL in the same directory, its RPCs delivered through the
// engine's GrpcShardRaftService registry), a KvService proposing the shard's writes to the
// group, and a leader reporter that tells the catalogue whenever this node becomes the
// group's leader.
//
// Shards open when the catalogue assigns them (the event loop, start()), on the first request
// that routes to them, at a statistics pass, or when the program opens the assigned shards at
// start-up; they close when the catalogue deletes them or drops their column family, and all
// of them at shutdown(). One opening or closing runs per shard at a time: a caller that finds
// one under way waits for it (and an open that finds a failed opening reports that failure).
//
// A shard the catalogue deleted for good (MetadataState::shard_deleted: its id was handed out
// and no record has it) loses its folder once it is closed: on the deletion or the drop of its
// family, at a resynchronisation, and, for the shards deleted while the node was down, when
// the event loop starts. A shard the catalogue lists but no longer assigns here keeps its
// folder, and so does one that a catalogue copy older than the shard merely lacks. A removal
// that fails is logged and the node goes on.
// A shard opens only once the catalogue knows every one of its replicas: a group built
// without a member could elect a leader of its own (split brain). The event loop opens such a
// deferred shard when the missing nodes register.
//
// A split moves keys in the parent's Raft log (shard_keys.h): the catalogue's SplitShard
// opens the new shard on its nodes, where its opening first has the parent hand over the keys
// above the split key (a Seed entry proposed to the parent's group) and waits until the
// parent's local replica made the new shard's folder from them. A shard whose folder does not
// exist yet waits so whenever a possible parent (the shard of its family ending at its start
// key) is hosted on the node; a replica that missed the split makes the folder when its
// parent's replica applies the entry. A shard refuses writes, and point reads after their
// barrier, of keys outside the keys it holds ("shard split: ...", which the gateway retries),
// and scans list a shard's keys within its catalogue range only.
//
// Key-value requests route by column-family id and key to the Normal shard holding the key.
// Scans and prefix deletes cover every hosted Normal shard of the family whose range meets the
// request, in key order, or only the shard a request names. A shard holds the keys of one
// catalogue family, in the family of its database that shard_db_cf names.
//
// The engine is shared by reference counting (program, data-plane service, statistics task);
// every operation may run on any thread. Locking: one mutex guards the open shards and the
// shards in transition; it is never held across opening or closing a database, building or
// stopping a Raft group, or a catalogue call.
//
// Besides its shards a node keeps state of its own, its node state: the vector indexes (the
// engine's vector index manager) and graphs, in a DataNode over "agent-state" under the data
// directory, a one-member Raft group whose log makes every acknowledged write durable. Its
// vector indexes are saved to and loaded from the vector index directory "vector-indexes"
// under the data directory, where SpFreshLsm indexes keep their stores too.
//
// The cluster's agent state lives in the agent group (agent_placement.h), a Raft group over
// the replicas of cf_system's first shard: a node among them hosts its member
// (network/service/agent_group.h), opened once the catalogue knows every member.
//
// Sources: shard_engine.cc (routing, key-value operations), shard_opening.cc (opening and
// closing, status proposals, statistics), catalogue_events.cc (the event loop), node_state.cc
// (the node state), agent_group_hosting.cc (the agent group).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "db/db_impl.h"
#include "engine/shard/shard_keys.h"
#include "engine/shard/shard_state_machine.h"
#include "engine/vector/manager.h"
#include "engine/version/merge_operator.h"
#include "error/db_error.h"
#include "metadata/provider.h"
#include "network/service/kv_service.h"
#include "network/shard_raft_service/grpc_shard_raft_service.h"
#include "raft/config.h"
#include "raft/core.h"

namespace zududor::network::service {
class AgentGroup;
class DataNode;
class GrpcKvService;
}  // namespace zududor::network::service

namespace zududor::engine::shard {

using network::service::KvService;

// What collect_stats reports: per open shard, the statistics of its database's column
// families.
struct NodeStats {
  std::uint64_t node_id = 0;
  std::vector<std::pair<std::uint64_t, std::vector<db::CfStats>>> shard_stats;
  std::uint64_t wal_file_size_bytes = 0;  // always 0 in shard mode
};

// The column family of a shard's database that holds the keys of catalogue family `cf_id`.
// Every shard database has the two built-in families only, and a shard belongs to one
// catalogue family: cf_system (0) and cf_user (1) keep their own ids, under which their stored
// data and Raft log entries were written, and every family created in the catalogue keeps its
// keys in the database's user family (1), whose merge operator it shares.
std::uint32_t shard_db_cf(std::uint32_t cf_id);

struct ShardEngineOptions {
  // Handed to every shard database the engine opens.
  version::MergeOperatorMap merge_operators;
  // The settings every shard group starts from; node_id, peers, shard_id and wal_path are
  // set per shard.
  raft::RaftConfig raft_defaults;
};

class ShardEngine final : private ShardStateMachine::Children {
 public:
  // An engine with no shard open. Creates nothing on disk yet.
  static std::shared_ptr<ShardEngine> create(std::uint64_t node_id, std::filesystem::path data_dir,
                                             std::shared_ptr<metadata::MetadataProvider> metadata,
                                             ShardEngineOptions options = {});
  // Stops the event loop and closes every open shard.
  ~ShardEngine() override;
  ShardEngine(const ShardEngine&) = delete;
  ShardEngine& operator=(const ShardEngine&) = delete;

  // ---- routing and key-value operations ----

  // The service of the Normal shard holding the key, opening it when this node hosts it.
  // InvalidArgument: "unknown cf_id={}", "no shard for cf={} key={}" (the key as decimal
  // bytes), "shard {} is not hosted on this node (node_id={}, replicas={})", "shard {} failed
  // to register after open" (closed again at once); or the opening's own error.
  Result<std::shared_ptr<KvService>> route(std::uint32_t cf, std::string_view key);
  // route without opening: the service of the shard holding the key when that shard is open
  // here, nullptr when it is not (route would open it or fail); the routing errors of route.
  Result<std::shared_ptr<KvService>> open_route(std::uint32_t cf, std::string_view key);

  // A point read behind the read barrier (KvService::read_barrier), on the shard's leader and
  // on a follower alike: it sees every write the group acknowledged before it, or fails with
  // the group's text (a follower that cannot reach its leader: "not leader, hint: {}").
  Result<std::optional<std::string>> get(std::uint32_t cf, std::string_view key);
  // get of several (cf, key) pairs, one value per pair in order: one read barrier for each
  // group the keys belong to, passed before any of its keys is read. The first failure
  // (routing, barrier or read) fails the whole call.
  Result<std::vector<std::optional<std::string>>> get_many(
      std::span<const std::pair<std::uint32_t, std::string_view>> keys);
  // get_many answered through `done` without holding a thread while the groups work: the
  // groups' read barriers are asked for at once, and the reads run on a pool thread once the
  // last one passed (never on a Raft core's thread), or on the calling thread when the last
  // one passed there through its leader's lease (KvService::read_barrier_passes_now). When a
  // key's shard is not open yet, the whole call runs as get_many on a pool thread (opening a
  // shard blocks). The keys' bytes must stay valid until `done` runs.
  using Values = std::vector<std::optional<std::string>>;
  void get_many_then(std::vector<std::pair<std::uint32_t, std::string_view>> keys,
                     std::move_only_function<void(Result<Values>)> done);
  Status put(std::uint32_t cf, std::string_view key, std::string_view value);
  Status merge(std::uint32_t cf, std::string_view key, std::string_view operand);
  Status delete_(std::uint32_t cf, std::string_view key);

  // A page of the family's keys with `prefix` after `cursor` (KvService::scan), gathered in key
  // order over every hosted Normal shard whose range meets the request, each read behind its
  // read barrier as get is; a shard this node does not host is skipped. A `shard_id` naming a
  // shard of the family limits the scan to that shard (the gateway asks each shard's leader
  // for its own keys). Fails with the routing texts above when no hosted shard meets the
  // request.
  Result<db::ScanResult> scan(std::uint32_t cf, std::string_view prefix, std::string_view cursor,
                              std::uint32_t limit, std::uint64_t shard_id = 0,
                              FrontEndRecords access = FrontEndRecords::Hidden);
  // Deletes the family's keys with `prefix` in the same shards as scan, one shard after the
  // other (KvService::delete_by_prefix), and returns the total; stops at the first failure.
  Result<std::uint32_t> delete_by_prefix(std::uint32_t cf, std::string_view prefix, std::uint64_t shard_id = 0,
                                         FrontEndRecords access = FrontEndRecords::Hidden);

  // ---- opening and closing ----

  // Opens the shard unless it is open; waits for an opening or closing under way first.
  // Fails with Other "shard {} was deleted from the catalogue" once the event loop has seen
  // the shard deleted (until the catalogue assigns it again): a caller holding the record from
  // before the deletion must not bring the deleted shard's group back. Fails with the database's error, Other "shard {} waits for replica node(s) {} to register"
  // when the catalogue lacks a replica's node record, or Other "failed to start the Raft
  // group of shard {}: {}".
  Status open_shard(const metadata::ShardInfo& shard);
  // Closes an open shard: unregisters its group, stops and joins the group's core and leader
  // reporter, then flushes and closes its database (the directory stays). Requests still
  // holding its service fail from then on. Waits for an opening under way first. False, doing
  // nothing, when the shard is not open.
  bool close_shard(std::uint64_t shard_id);
  // Proposes the shard's status (or the statuses of many, as one BatchUpdateShardStatus) to
  // the catalogue. Failures are logged; a failed proposal is made again, a few times with
  // pauses growing from 100 ms, for the shards this node still has open (a shard left
  // Recovering because its Normal was lost to a catalogue election takes no requests), until
  // shutdown() starts.
  void set_shard_status(std::uint64_t shard_id, metadata::ShardStatus status);
  void batch_set_shard_status(const std::vector<std::uint64_t>& shard_ids, metadata::ShardStatus status);
  // Stops the event loop (so that no catalogue change reopens a shard), saves the vector
  // indexes into the vector index directory ("[ShardEngine] vector indexes saved to {}", or
  // "[ShardEngine] failed to save vector indexes: {}" and it goes on), then closes every open
  // shard, one after the other, the agent group's member and the node state.
  void shutdown();

  // ---- the node state ----

  // Opens the node state; the start-up calls it once, before the node's servers accept calls,
  // so that its methods never answer "node state is not open" on a healthy node (the node
  // state lives outside the shards and needs neither them nor the catalogue). The open loads the saved vector indexes from the vector index directory, logging "[ShardEngine]
  // loaded {} vector index(es) from disk" when it loads any and "[ShardEngine] failed to load
  // vector indexes: {}" at warn when the load fails (the open goes on), re-creates the recorded
  // indexes and applies the logged writes that the saved indexes lack. A node state that cannot be opened is logged at error
  // ("[ShardEngine] failed to open the node state: {}") and its methods stay unavailable.
  void load_vector_indexes();
  // Re-creates, from its store under the vector index directory, every SpFreshLsm index that
  // the catalogue lists with this node among its nodes and that the vector index manager does
  // not hold: "[ShardEngine] recovered SpFreshLsmPq index '{}' (dim={})" or "[ShardEngine]
  // failed to recover SpFreshLsmPq index '{}': {}". The catalogue's record holds only the
  // dimension; the other settings take their defaults. A recovered index is recorded with the
  // node state's indexes, so the next start re-creates it with the node state's own. The
  // start-up calls it once the assigned shards are open, when the catalogue copy is current.
  void recover_spfresh_lsm_indexes();
  // The service of the open node state; none before load_vector_indexes opened it, or after
  // shutdown.
  std::shared_ptr<network::service::GrpcKvService> node_state() const;

  // ---- the agent group ----

  // Opens this node's member of the agent group when the catalogue places the group here
  // (agent_group_host lists this node) and knows every member; otherwise, or when it is open
  // or the engine shut down, does nothing. The start-up calls it once the assigned shards are
  // open, and the event loop whenever a shard is created, a node registers or it resyncs.
  // "[ShardEngine] agent group opened with members [{}]", or at error "[ShardEngine] failed to
  // open the agent group: {}" (tried again at the next call).
  void open_agent_group();
  // This node's open member of the agent group, or none.
  std::shared_ptr<network::service::AgentGroup> agent_group() const;

  // ---- catalogue ----

  // Runs the catalogue event loop on a thread of its own over `events` (taken from the
  // provider's subscribe() before the node registered): it first removes the folders of the
  // shards the catalogue copy shows deleted for good, then follows the operations. Call once.
  void start(metadata::OpBroadcast::Receiver events);

  // Opens every assigned shard that is neither open nor opening, then reports every open
  // shard, in shard id order.
  NodeStats collect_stats();

  // ---- accessors ----

  std::uint64_t node_id() const { return node_id_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::shared_ptr<metadata::MetadataProvider>& metadata() const { return metadata_; }
  // The registry of the shard groups, served on the node's Raft address.
  const std::shared_ptr<network::shard_raft_service::GrpcShardRaftService>& raft_service() const {
    return raft_service_;
  }
  // The open shards' ids, ascending; the service of one open shard.
  std::vector<std::uint64_t> open_shard_ids() const;
  std::shared_ptr<KvService> shard_service(std::uint64_t shard_id) const;
  // "shard-{id}" under the data directory.
  std::filesystem::path shard_dir(std::uint64_t shard_id) const;
  // "shard-{id}.seeding" under the data directory: where a split makes its new shard's folder
  // before renaming it to shard_dir.
  std::filesystem::path seeding_dir(std::uint64_t shard_id) const;
  // The node's vector indexes, served by the node state.
  const std::shared_ptr<vector::VectorIndexManager>& vector_manager() const { return vectors_; }
  // "vector-indexes" under the data directory.
  std::filesystem::path vector_index_dir() const { return data_dir_ / "vector-indexes"; }

 private:
  // The Raft settings of this node's member of group `group_id` over `members`' replicas, its
  // metrics labelled `metrics_group`; the replicas the catalogue has no node record of when
  // there are any.
  struct GroupSettings {
    raft::RaftConfig config;
    raft::CoreDeps deps;
  };
  std::expected<GroupSettings, std::vector<std::uint64_t>> group_settings(std::uint64_t group_id,
                                                                          std::string metrics_group,
                                                                          const metadata::ShardInfo& members) const;

  // A shard's parts while it is open.
  struct OpenShard {
    std::shared_ptr<KvService> service;
    std::shared_ptr<ShardKeysView> keys;  // what its state machine holds
    std::jthread leader_reporter;
  };
  // An opening or closing under way; waiters hold it until `done`.
  struct Transition {
    bool closing = false;
    bool done = false;                  // guarded by mutex_
    std::optional<DBError> open_error;  // guarded by mutex_
  };

  ShardEngine(std::uint64_t node_id, std::filesystem::path data_dir,
              std::shared_ptr<metadata::MetadataProvider> metadata, ShardEngineOptions options);

  bool hosts(const metadata::ShardInfo& shard) const;
  // The replicas of which the catalogue has no node record.
  std::vector<std::uint64_t> unknown_replicas(const metadata::ShardInfo& shard) const;
  // Builds the database, group, reporter and service of a shard; no engine lock held.
  Result<std::shared_ptr<OpenShard>> build_shard(const metadata::ShardInfo& shard);
  void stop_shard(std::uint64_t shard_id, OpenShard& shard) const;
  // The open service of a shard, opening it when this node is a replica.
  Result<std::shared_ptr<KvService>> hosted_service(const metadata::ShardInfo& shard);
  // hosted_service with the shard's keys.
  Result<std::shared_ptr<OpenShard>> hosted(const metadata::ShardInfo& shard);
  // The shard that holds the key: "unknown cf_id={}", "no shard for cf={} key={}".
  Result<metadata::ShardInfo> shard_of(std::uint32_t cf, std::string_view key) const;
  // The service of the shard when it is open here, else nullptr.
  std::shared_ptr<KvService> open_service(std::uint64_t shard_id) const;
  // The shard when it is open here, else nullptr.
  std::shared_ptr<OpenShard> open_part(std::uint64_t shard_id) const;
  // The services of the shards a scan or prefix delete of [start, end) covers (end empty:
  // unbounded above), each with its catalogue range.
  using CoveredShard = std::pair<std::shared_ptr<KvService>, KeyRange>;
  Result<std::vector<CoveredShard>> services_for_range(std::uint32_t cf, std::string_view start, std::string_view end,
                                                       std::uint64_t shard_id);
  // set_shard_status and batch_set_shard_status (`batch`): one op for `shard_ids`.
  void propose_statuses(std::vector<std::uint64_t> shard_ids, metadata::ShardStatus status, bool batch);
  // Waits while a transition of the shard is under way; mutex_ held.
  void wait_for_transition(std::unique_lock<std::mutex>& lock, std::uint64_t shard_id);

  // ---- splits (shard_split.cc) ----
  // The shard of the same family ending at the shard's start key, when this node hosts it.
  std::optional<metadata::ShardInfo> possible_parent(const metadata::ShardInfo& shard) const;
  // Before a shard whose folder does not exist opens: has its possible parent hand over its
  // keys and waits until the parent's replica here made the folder. Other "shard {} waits for
  // shard {} to hand over its keys: {}" when that does not happen within kSeedWait.
  Status await_keys(const metadata::ShardInfo& shard);
  // Children: makes the child's folder (see ShardStateMachine::Children), unless the child was
  // deleted for good (a replica applying the hand-over late, or again after a restart): then
  // nothing is made and the parent still hands its keys over.
  Status seed(std::uint64_t child, const std::optional<KeyRange>& copy, db::DBImpl& parent) override;

  // ---- deleted shards' folders (shard_folders.cc) ----
  // Marks the shard deleted, closes it when open (waiting for an opening under way) and then
  // removes its folder if the catalogue deleted it for good.
  void delete_shard(std::uint64_t shard_id);
  // Removes the shard's folder and the one a split may have left aside for it (seeding_dir),
  // whole, when the catalogue copy shows the shard deleted for good; the caller has closed the
  // shard and marked it deleted, so nothing has its database or WAL open and no opening starts.
  // Logged at info, a failure at warn.
  void remove_deleted_folder(std::uint64_t shard_id);
  // delete_shard for every folder "shard-{id}" or "shard-{id}.seeding" of the data directory
  // whose shard the catalogue copy shows deleted for good; every other name is left alone (the
  // aside folder of a shard still listed is cleared by the split that makes it again).
  void remove_deleted_shard_folders();

  // ---- the event loop (its thread only) ----
  void run_event_loop(std::stop_token stop, metadata::OpBroadcast::Receiver& events);
  void handle_op(const metadata::MetadataOp& op);
  void on_create_shard(const metadata::ShardInfo& shard);
  // Opens the new shard of a split on its nodes (the parent keeps its status and stays open).
  void on_split_shard(const metadata::ops::SplitShard& split);
  void on_delete_shard(std::uint64_t shard_id);
  void on_drop_column_family();
  // Marks the shard deleted (or assigned again) for open_shard.
  void mark_deleted(std::uint64_t shard_id, bool deleted);
  void open_deferred_shards();
  void resync_from_state();
  void stop_event_loop();
  // Saves the vector indexes when the node state is open: a node state that could not be opened
  // leaves the files it could not read as they are.
  void save_vector_indexes();
  // Closes the node state (its Raft group, then its database).
  void close_node_state();
  // Closes the agent group's member (for good: open_agent_group does nothing afterwards).
  void close_agent_group();

  const std::uint64_t node_id_;
  const std::filesystem::path data_dir_;
  const std::shared_ptr<metadata::MetadataProvider> metadata_;
  const ShardEngineOptions options_;
  const std::shared_ptr<network::shard_raft_service::GrpcShardRaftService> raft_service_;

  mutable std::mutex mutex_;
  std::condition_variable transition_ended_;
  // Notified (under mutex_) when a split's folder was made.
  std::condition_variable_any seeded_;
  std::map<std::uint64_t, std::shared_ptr<OpenShard>> shards_;      // guarded by mutex_
  std::map<std::uint64_t, std::shared_ptr<Transition>> transitions_;  // guarded by mutex_
  // The shards the catalogue deleted, which open_shard refuses; set by the event loop before it
  // closes the shard, cleared when the catalogue assigns the shard again.
  std::set<std::uint64_t> deleted_;  // guarded by mutex_
  // Held while a split makes a shard's folder and while a deleted shard's folder is removed,
  // each with its look at whether the catalogue deleted the shard for good: a folder made
  // after that look found the shard alive would outlive its removal.
  std::mutex folders_mutex_;

  const std::shared_ptr<vector::VectorIndexManager> vectors_ = std::make_shared<vector::VectorIndexManager>();
  mutable std::mutex node_state_mutex_;
  std::shared_ptr<network::service::DataNode> node_state_;  // guarded by node_state_mutex_

  // Held across an opening of the agent group, so that one runs at a time.
  mutable std::mutex agent_group_mutex_;
  std::shared_ptr<network::service::AgentGroup> agent_group_;  // guarded by agent_group_mutex_
  bool agent_group_closed_ = false;                            // guarded by agent_group_mutex_

  // Assigned shards whose opening waits for replica nodes to register; the event loop's own.
  std::set<std::uint64_t> deferred_;
  std::jthread event_loop_;
  // Requested when the engine starts shutting down: status proposals stop retrying.
  std::stop_source stopping_;
};

}  // namespace zududor::engine::shard
