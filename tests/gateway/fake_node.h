// FakeNode: an in-memory storage node for gateway tests, served over gRPC on loopback. It
// keeps keys per (shard id, column family), checks the shard epoch it was told about like a
// node does ("shard moved: ..."), answers scans strictly after the cursor in key order in
// pages bounded like a node's (service/scan_page.h), and records every request it receives
// with its metadata. A test can script failures. It keeps the graph edges it is sent and
// answers graph creations and searches as the test sets them.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "network/grpc_service/call_stream_server.h"
#include "network/grpc_service/configured_server.h"
#include "network/grpc_service/zududor_server.h"
#include "network/service/kv_messages.h"
#include "network/service/scan_page.h"

namespace zududor::network::gateway_service::testing {

using grpc_service::CallContext;
using grpc_service::Metadata;
using grpc_service::RpcResult;

// Every method UNIMPLEMENTED; FakeNode overrides the key-value ones.
class UnservedNode : public grpc_service::ZududOrHandler {
 public:
// An X-macro body: the method list expands it once per unary method, so a method added to that
// list gets a refusing override here without an edit. The error message is the method's own name,
// which tells a failing test which unserved call it made.
#define ZUDUDOR_FAKE_UNSERVED(Method, operation, Request, Response)       \
  RpcResult<Response> operation(CallContext&, const Request&) override {  \
    return grpc_service::rpc_error(grpc::StatusCode::UNIMPLEMENTED, #Method); \
  }
  ZUDUDOR_DATA_PLANE_UNARY_METHODS(ZUDUDOR_FAKE_UNSERVED)
#undef ZUDUDOR_FAKE_UNSERVED
  grpc::Status agent_subscribe_writes(CallContext&, const AgentSubscribeWritesRequest&,
                                      grpc_service::ServerWriter<AgentWriteEventProto>&) override {
    return {grpc::StatusCode::UNIMPLEMENTED, "AgentSubscribeWrites"};
  }
};

// One request as the node received it.
struct Received {
  std::string operation;
  // Graph operations pass 0 here and as the epoch, so the epoch check in serve() lets them
  // through.
  std::uint64_t shard_id = 0;
  std::uint64_t shard_epoch = 0;
  // Graph operations put the graph's name here, and delete_by_prefix puts its prefix.
  std::string detail;  // the key, the scan's cursor, or the batch's keys joined by ","
  Metadata metadata;
};

// Server threads and the test thread use one node at the same time, so its state is reached under
// mu_ and the accessors return copies. The lambdas the operations hand to serve() run with mu_
// already held. They must touch the fields directly, because calling a public accessor there would
// lock the same non-recursive mutex twice.
class FakeNode final : public UnservedNode {
 public:
  // A failure for a request, or nothing to serve it normally.
  using Script = std::function<std::optional<grpc::Status>(const Received&)>;

  // Replaces the script for requests that arrive later. A request that has already copied the old
  // one in serve() still finishes with it. An empty function removes the script.
  void set_script(Script script) {
    std::lock_guard lock(mu_);
    script_ = std::move(script);
  }
  // The epoch this node holds for `shard_id`; requests with another (non-zero) one are refused.
  void set_epoch(std::uint64_t shard_id, std::uint64_t epoch) {
    std::lock_guard lock(mu_);
    epochs_[shard_id] = epoch;
  }
  // Writes straight into the table: nothing is recorded, no script runs and no epoch is compared,
  // so a test can prepare data without disturbing count() or received().
  void store(std::uint64_t shard_id, std::uint32_t cf, std::string key, std::string value) {
    std::lock_guard lock(mu_);
    data_[{shard_id, cf}][std::move(key)] = std::move(value);
  }
  void erase(std::uint64_t shard_id, std::uint32_t cf, const std::string& key) {
    std::lock_guard lock(mu_);
    data_[{shard_id, cf}].erase(key);
  }
  std::optional<std::string> stored(std::uint64_t shard_id, std::uint32_t cf, const std::string& key) const {
    std::lock_guard lock(mu_);
    // Looks up with find because the method is const. An absent table and an absent key both give
    // nullopt, which stays distinct from a stored empty string.
    const auto table = data_.find({shard_id, cf});
    if (table == data_.end()) return std::nullopt;
    const auto it = table->second.find(key);
    if (it == table->second.end()) return std::nullopt;
    return it->second;
  }
  // Includes requests that the script or the epoch check refused, since serve() records before it
  // decides.
  std::vector<Received> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  std::size_t count(std::string_view operation) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& r : received_) n += r.operation == operation ? 1 : 0;
    return n;
  }

  // ---- graphs: the node keeps the edges it was sent and answers scripted ids and hits ----
  void set_graph_ids(CreateGraphIndexResponse ids) {
    std::lock_guard lock(mu_);
    graph_ids_ = std::move(ids);
  }
  void set_search_hits(std::vector<std::pair<std::uint64_t, float>> hits) {
    std::lock_guard lock(mu_);
    search_hits_ = std::move(hits);
  }
  // The graph creations and node additions received, as sent.
  std::vector<CreateGraphIndexRequest> graph_creations() const {
    // Holds just the creations that were applied. One refused by a script shows up in received()
    // but not here.
    std::lock_guard lock(mu_);
    return graph_creations_;
  }
  std::vector<GraphAddNodeRequest> graph_nodes() const {
    std::lock_guard lock(mu_);
    return graph_nodes_;
  }

  RpcResult<CreateGraphIndexResponse> create_graph_index(CallContext& call, const CreateGraphIndexRequest& r) override {
    // The request is copied whole and the scripted ids are answered unchanged, so without
    // set_graph_ids the response is a default message with no ids set.
    return serve<CreateGraphIndexResponse>(call, {"create_graph_index", 0, 0, r.name(), {}},
                                           [&](CreateGraphIndexResponse& out) {
                                             graph_creations_.push_back(r);
                                             out = graph_ids_;
                                           });
  }
  RpcResult<GraphAddNodeResponse> graph_add_node(CallContext& call, const GraphAddNodeRequest& r) override {
    return serve<GraphAddNodeResponse>(call, {"graph_add_node", 0, 0, r.graph_name(), {}},
                                       [&](GraphAddNodeResponse&) { graph_nodes_.push_back(r); });
  }
  RpcResult<GraphAddEdgeResponse> graph_add_edge(CallContext& call, const GraphAddEdgeRequest& r) override {
    return serve<GraphAddEdgeResponse>(call, {"graph_add_edge", 0, 0, r.graph_name(), {}}, [&](GraphAddEdgeResponse&) {
      // The edge message has no graph name, so edges of all graphs on this node share one list.
      // Repeated edges are appended again rather than merged, which lets a test check that the
      // gateway removes duplicates.
      GraphEdge edge;
      edge.set_src(r.src());
      edge.set_dst(r.dst());
      edge.set_edge_type(r.edge_type());
      edge.set_valid_from(r.valid_from());
      edge.set_valid_to(r.valid_to());
      edge.set_properties(r.properties());
      edges_.push_back(std::move(edge));
    });
  }
  RpcResult<GraphQueryEdgesResponse> graph_query_edges(CallContext& call, const GraphQueryEdgesRequest& r) override {
    return serve<GraphQueryEdgesResponse>(call, {"graph_query_edges", 0, 0, r.graph_name(), {}},
                                          [&](GraphQueryEdgesResponse& out) {
                                            for (const GraphEdge& edge : edges_) {
                                              // Matches on the source node alone and answers in
                                              // arrival order. The graph name in the request is
                                              // recorded but does not filter.
                                              if (edge.src() == r.node_id()) *out.add_edges() = edge;
                                            }
                                          });
  }
  RpcResult<GraphSearchResponse> graph_search(CallContext& call, const GraphSearchRequest& r) override {
    return serve<GraphSearchResponse>(call, {"graph_search", 0, 0, r.graph_name(), {}}, [&](GraphSearchResponse& out) {
      // Answers every scripted hit in the scripted order and ignores the request's k, so cutting
      // to k and sorting are left to the caller.
      for (const auto& [id, distance] : search_hits_) {
        auto* hit = out.add_results();
        hit->set_node_id(id);
        hit->set_distance(distance);
      }
    });
  }

  RpcResult<GetResponse> get(CallContext& call, const GetRequest& r) override {
    return serve<GetResponse>(call, {"get", r.shard_id(), r.shard_epoch(), r.key(), {}}, [&](GetResponse& out) {
      // operator[] creates an empty table for a pair not seen before. A missing key is still a
      // successful call, with found left false.
      auto& table = data_[{r.shard_id(), r.cf()}];
      if (const auto it = table.find(r.key()); it != table.end()) {
        out.set_found(true);
        out.set_value(it->second);
      }
    });
  }
  RpcResult<MultiGetResponse> multi_get(CallContext& call, const MultiGetRequest& r) override {
    std::string keys;
    // Joins the keys for the record before serve() runs, so they are recorded even when the
    // request is then refused.
    for (const auto& k : r.keys()) keys += (keys.empty() ? "" : ",") + k.key();
    return serve<MultiGetResponse>(call, {"multi_get", r.shard_id(), r.shard_epoch(), keys, {}},
                                   [&](MultiGetResponse& out) {
                                     for (const auto& k : r.keys()) {
                                       // The value is added before the lookup so that answers stay
                                       // aligned with the keys. For keys a, x, b with x missing,
                                       // three values come back and the middle one has found
                                       // false.
                                       GetResponse* value = out.add_values();
                                       auto& table = data_[{r.shard_id(), k.cf()}];
                                       if (const auto it = table.find(k.key()); it != table.end()) {
                                         value->set_found(true);
                                         value->set_value(it->second);
                                       }
                                     }
                                   });
  }
  RpcResult<PutResponse> put(CallContext& call, const PutRequest& r) override {
    return serve<PutResponse>(call, {"put", r.shard_id(), r.shard_epoch(), r.key(), {}},
                              [&](PutResponse&) { data_[{r.shard_id(), r.cf()}][r.key()] = r.value(); });
  }
  // Deleting a key that is not there succeeds as well, because erasing by key from a map is then a
  // no-op.
  RpcResult<DeleteResponse> delete_(CallContext& call, const DeleteRequest& r) override {
    return serve<DeleteResponse>(call, {"delete", r.shard_id(), r.shard_epoch(), r.key(), {}},
                                 [&](DeleteResponse&) { data_[{r.shard_id(), r.cf()}].erase(r.key()); });
  }
  // On a missing key the append starts from the empty string that operator[] inserts, so merging
  // "a" and then "b" leaves "ab".
  RpcResult<MergeResponse> merge(CallContext& call, const MergeRequest& r) override {
    // Merging appends the operand, which is all a test needs to see it arrived.
    return serve<MergeResponse>(call, {"merge", r.shard_id(), r.shard_epoch(), r.key(), {}},
                                [&](MergeResponse&) { data_[{r.shard_id(), r.cf()}][r.key()] += r.value(); });
  }
  RpcResult<BatchWriteResponse> batch_write(CallContext& call, const BatchWriteRequest& r) override {
    std::string keys;
    for (const auto& e : r.entries()) keys += (keys.empty() ? "" : ",") + e.key();
    return serve<BatchWriteResponse>(call, {"batch_write", r.shard_id(), r.shard_epoch(), keys, {}},
                                     [&](BatchWriteResponse&) {
                                       // Entries are applied in request order under one lock, so
                                       // the last entry for a key wins and no other request sees
                                       // half a batch. Each entry names its own column family,
                                       // while the shard is the request's.
                                       for (const auto& e : r.entries()) {
                                         auto& table = data_[{r.shard_id(), e.cf()}];
                                         // An op of 1 erases the key, and any other value stores
                                         // the entry's value over what was there.
                                         if (e.op() == 1) {
                                           table.erase(e.key());
                                         } else {
                                           table[e.key()] = e.value();
                                         }
                                       }
                                     });
  }
  RpcResult<ScanResponse> scan(CallContext& call, const ScanRequest& r) override {
    return serve<ScanResponse>(call, {"scan", r.shard_id(), r.shard_epoch(), r.cursor(), {}}, [&](ScanResponse& out) {
      const auto& table = data_[{r.shard_id(), r.cf()}];
      // Without a cursor the scan starts at the first key not below the prefix. With one it starts
      // strictly after the cursor, so the last key of a page is not repeated on the next.
      auto it = r.cursor().empty() ? table.lower_bound(r.prefix()) : table.upper_bound(r.cursor());
      // A cursor may sort before the prefix. With keys a, ab, b1, prefix "b" and cursor "a",
      // upper_bound lands on ab, which would end the loop at once, so the scan jumps ahead to b1.
      if (it != table.end() && it->first < r.prefix()) it = table.lower_bound(r.prefix());
      network::service::ScanPage page(r.limit());
      // Keys sharing a prefix are adjacent in the ordered map, so the first key without it ends
      // the scan. full() is asked before each add, so the page decides when to stop.
      for (; it != table.end() && it->first.starts_with(r.prefix()) && !page.full(); ++it) {
        page.add(it->first, it->second);
      }
      // finish() is called on the moved page, so the page must not be used after this line.
      out = network::service::scan_response(std::move(page).finish());
    });
  }
  RpcResult<DeleteByPrefixResponse> delete_by_prefix(CallContext& call, const DeleteByPrefixRequest& r) override {
    return serve<DeleteByPrefixResponse>(call, {"delete_by_prefix", r.shard_id(), r.shard_epoch(), r.prefix(), {}},
                                         [&](DeleteByPrefixResponse& out) {
                                           // Starts at the first key with the prefix and continues
                                           // while the prefix holds. An empty prefix matches every
                                           // key and so empties this shard's table for the column
                                           // family.
                                           auto& table = data_[{r.shard_id(), r.cf()}];
                                           std::uint32_t n = 0;
                                           for (auto it = table.lower_bound(r.prefix());
                                                it != table.end() && it->first.starts_with(r.prefix());) {
                                             // Erasing invalidates the current iterator, so the
                                             // loop advances with the one erase returns and its
                                             // header has no increment.
                                             it = table.erase(it);
                                             ++n;
                                           }
                                           out.set_deleted(n);
                                         });
  }

 private:
  // The path each operation takes: record the request, let the script refuse it, check the epoch,
  // then apply. Refused requests are therefore recorded but change no data. apply fills the
  // response and runs with mu_ held.
  template <class Response, class Apply>
  RpcResult<Response> serve(CallContext& call, Received received, Apply apply) {
    received.metadata = call.metadata();
    Script script;
    {
      // The script is copied out and the lock released before it runs, so a script may wait or
      // call this node's accessors without deadlock and other requests can proceed meanwhile.
      std::lock_guard lock(mu_);
      received_.push_back(received);
      script = script_;
    }
    if (script) {
      // The script sees the request with its metadata filled in. It must return nullopt to let the
      // request through, because any status it returns becomes the answer.
      if (auto failure = script(received)) return std::unexpected(*failure);
    }
    std::lock_guard lock(mu_);
    // The check needs both sides: a request epoch of 0 skips it, and so does a shard without
    // set_epoch. With epoch 3 held, a request carrying 2 or 4 is refused, while 3 or 0 is served.
    if (const auto it = epochs_.find(received.shard_id);
        received.shard_epoch != 0 && it != epochs_.end() && it->second != received.shard_epoch) {
      return grpc_service::rpc_error(grpc::StatusCode::FAILED_PRECONDITION,
                                     fmt::format("shard moved: shard {} epoch {} != request epoch {}", received.shard_id,
                                                 it->second, received.shard_epoch));
    }
    Response response;
    // The lock taken for the epoch check is still held, so the epoch cannot change between the
    // check and the write.
    apply(response);
    return response;
  }

  mutable std::mutex mu_;
  Script script_;
  std::map<std::uint64_t, std::uint64_t> epochs_;
  // Keyed by shard id and column family. The inner map has to stay ordered by key, since scan and
  // delete_by_prefix rely on lower_bound and on neighbouring keys.
  std::map<std::pair<std::uint64_t, std::uint32_t>, std::map<std::string, std::string>> data_;
  std::vector<Received> received_;
  CreateGraphIndexResponse graph_ids_;
  std::vector<std::pair<std::uint64_t, float>> search_hits_;
  std::vector<CreateGraphIndexRequest> graph_creations_;
  std::vector<GraphAddNodeRequest> graph_nodes_;
  std::vector<GraphEdge> edges_;
};

// A FakeNode served on a free loopback port.
struct ServedNode {
  // Shared with the server's handler, so a test can inspect the node directly while the server is
  // using it. Declared before server, so it is destroyed after it.
  std::shared_ptr<FakeNode> node = std::make_shared<FakeNode>();
  std::unique_ptr<grpc_service::RunningServer> server;

  // Aborts when the server cannot start (also used by the gateway benchmark, without gtest).
  ServedNode() {
    // Port 0 makes the system choose a free port, so many nodes can run side by side. address()
    // reads the chosen port back from the server. If either service cannot be added, start is not
    // called and the error branch below reports it.
    auto configured = grpc_service::configured_server();
    // As a storage node, it serves its data plane to the gateway on call streams too.
    auto running =
        configured.add_service(grpc_service::ZududOrServer(node, grpc_service::MessageLimits::unlimited())) &&
                configured.add_service(grpc_service::call_streams_service())
            ? configured.start("127.0.0.1:0")
            : std::unexpected(std::string("cannot add the service"));
    if (!running) {
      std::fprintf(stderr, "fake node: %s\n", running.error().c_str());
      std::abort();
    }
    server = std::move(*running);
  }
  ~ServedNode() {
    // Stops serving before the members are destroyed.
    if (server) server->shutdown();
  }
  // Without a scheme, as nodes register themselves.
  std::string address() const { return fmt::format("127.0.0.1:{}", server->port()); }
};

}  // namespace zududor::network::gateway_service::testing
