// FakeVectorNode: a storage node's vector methods in memory for gateway tests, served over
// gRPC on loopback. Vectors are kept per index; searches are exact (squared L2, nearest first)
// unless the test sets the hit list a node answers. Every request is recorded with its
// metadata, and a test can make any operation fail (or wait) before it is applied.
// Versions as a real node gives them: every vector put is given one from a clock all fake
// nodes share (later puts, on any node, higher versions), and a delete bounded by older_than
// keeps a copy at or above its bound.
#pragma once

#include <algorithm>
#include <atomic>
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

#include "gateway/fake_node.h"

namespace zududor::network::gateway_service::testing {

// The operations fill this by position, so the field order matters: operation, index name, ids,
// and then k and metadata, which are set separately.
struct VectorReceived {
  std::string operation;
  std::string index_name;
  std::vector<std::uint64_t> ids;  // the vector ids the request names, in its order
  std::uint32_t k = 0;
  Metadata metadata;
};

// An inline variable is one object for the whole program, so nodes in different test files share
// it too. It is incremented before use, so the first version is 1 and 0 stays free to mean "no
// bound" in a delete.
inline std::atomic<std::uint64_t> fake_version_clock{0};

class FakeVectorNode final : public UnservedNode {
 public:
  using Failure = std::function<std::optional<grpc::Status>(const VectorReceived&)>;

  // The function runs in serve() without the lock, so it may block to hold a request back while
  // other requests and the accessors go on.
  void fail_with(Failure failure) {
    std::lock_guard lock(mu_);
    failure_ = std::move(failure);
  }
  // Every operation fails with `status`.
  void fail_all(grpc::Status status) {
    fail_with([status](const VectorReceived&) { return std::optional(status); });
  }
  // Once set, even an empty list counts as the answer: searches then find nothing instead of
  // falling back to the exact search.
  void set_search_hits(std::vector<std::pair<std::uint64_t, float>> hits) {
    std::lock_guard lock(mu_);
    search_hits_ = std::move(hits);
  }
  bool holds(const std::string& index, std::uint64_t id) const {
    std::lock_guard lock(mu_);
    const auto it = vectors_.find(index);
    return it != vectors_.end() && it->second.contains(id);
  }
  // The first component of the kept vector of `id` (the tests' vectors differ there).
  std::optional<float> first_of(const std::string& index, std::uint64_t id) const {
    std::lock_guard lock(mu_);
    const auto it = vectors_.find(index);
    // The checks run left to right and guard each other: at() would throw for an unknown id, and
    // [0] needs a non-empty vector.
    if (it == vectors_.end() || !it->second.contains(id) || it->second.at(id).vector.empty()) return std::nullopt;
    return it->second.at(id).vector[0];
  }
  std::size_t size(const std::string& index) const {
    std::lock_guard lock(mu_);
    const auto it = vectors_.find(index);
    return it == vectors_.end() ? 0 : it->second.size();
  }
  std::vector<VectorReceived> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  std::vector<VectorReceived> received(std::string_view operation) const {
    std::vector<VectorReceived> out;
    // received() locks mu_ itself, so this overload must not hold it. The loop works on the copy
    // that call returns.
    for (auto& r : received()) {
      if (r.operation == operation) out.push_back(r);
    }
    return out;
  }
  // Creations stopped by the failure function are missing here, though received() has them.
  std::vector<CreateVectorIndexRequest> creations() const {
    std::lock_guard lock(mu_);
    return creations_;
  }

  RpcResult<VectorPutResponse> vector_put(CallContext& call, const VectorPutRequest& r) override {
    return serve<VectorPutResponse>(call, {"vector_put", r.index_name(), {r.vector_id()}}, [&](VectorPutResponse& out) {
      // A put needs no earlier create_vector_index, since keep() makes the index on first use and
      // replaces an existing vector of the same id.
      out.set_version(keep(r.index_name(), r.vector_id(), r.vector()));
    });
  }
  RpcResult<VectorGetResponse> vector_get(CallContext& call, const VectorGetRequest& r) override {
    return serve<VectorGetResponse>(call, {"vector_get", r.index_name(), {r.vector_id()}}, [&](VectorGetResponse& out) {
      // An unknown index becomes an empty one here, so a miss on the index and a miss on the id
      // give the same successful answer with found false.
      const auto& index = vectors_[r.index_name()];
      if (const auto it = index.find(r.vector_id()); it != index.end()) {
        out.set_found(true);
        for (float v : it->second.vector) out.add_vector(v);
        out.set_version(it->second.version);
      }
    });
  }
  RpcResult<VectorDeleteResponse> vector_delete(CallContext& call, const VectorDeleteRequest& r) override {
    // The response does not tell whether anything was deleted. A test checks that with holds() or
    // size().
    return serve<VectorDeleteResponse>(call, {"vector_delete", r.index_name(), {r.vector_id()}},
                                       [&](VectorDeleteResponse&) { erase(r.index_name(), r.vector_id(), r.older_than()); });
  }
  RpcResult<VectorBatchPutResponse> vector_batch_put(CallContext& call, const VectorBatchPutRequest& r) override {
    std::vector<std::uint64_t> ids;
    for (const auto& e : r.vectors()) ids.push_back(e.vector_id());
    return serve<VectorBatchPutResponse>(call, {"vector_batch_put", r.index_name(), ids}, [&](VectorBatchPutResponse& out) {
      // Each entry gets its own version, in request order. If id 4 comes twice while the clock is
      // at 10, the versions are 11 and 12, the second vector is kept, and inserted is 2 although
      // one vector is held.
      for (const auto& e : r.vectors()) out.add_versions(keep(r.index_name(), e.vector_id(), e.vector()));
      out.set_inserted(static_cast<std::uint32_t>(r.vectors_size()));
    });
  }
  RpcResult<VectorBatchDeleteResponse> vector_batch_delete(CallContext& call, const VectorBatchDeleteRequest& r) override {
    return serve<VectorBatchDeleteResponse>(
        call, {"vector_batch_delete", r.index_name(), {r.vector_ids().begin(), r.vector_ids().end()}},
        [&](VectorBatchDeleteResponse& out) {
          std::uint32_t n = 0;
          for (int i = 0; i < r.vector_ids_size(); ++i) {
            // The bounds pair with the ids by position, and a missing bound counts as 0, which
            // deletes whatever the version. With ids 1, 2 and the single bound 7, id 1 goes if its
            // version is below 7 and id 2 goes regardless.
            n += erase(r.index_name(), r.vector_ids(i), r.older_than_size() > i ? r.older_than(i) : 0);
          }
          out.set_deleted(n);
        });
  }
  RpcResult<VectorSearchResponse> vector_search(CallContext& call, const VectorSearchRequest& r) override {
    VectorReceived received{"vector_search", r.index_name(), {}};
    received.k = r.k();
    return serve<VectorSearchResponse>(call, received, [&](VectorSearchResponse& out) {
      // Set hits are answered in the test's order without sorting. exact() is evaluated in either
      // case, because value_or takes its argument by value.
      std::vector<std::pair<std::uint64_t, float>> hits = search_hits_.value_or(exact(r));
      // Stops at the shorter of the hit list and k, so k of 0 gives an empty result.
      for (std::size_t i = 0; i < hits.size() && i < r.k(); ++i) {
        auto* hit = out.add_results();
        hit->set_id(hits[i].first);
        hit->set_distance(hits[i].second);
      }
    });
  }
  RpcResult<VectorSampleResponse> vector_sample(CallContext& call, const VectorSampleRequest& r) override {
    return serve<VectorSampleResponse>(call, {"vector_sample", r.index_name(), {}}, [&](VectorSampleResponse& out) {
      // Answers the number of vectors held and adds no sample vectors.
      out.set_count(static_cast<std::uint32_t>(vectors_[r.index_name()].size()));
    });
  }
  RpcResult<CreateVectorIndexResponse> create_vector_index(CallContext& call, const CreateVectorIndexRequest& r) override {
    // A creation is just noted; the index gets its entry in vectors_ on first use.
    return serve<CreateVectorIndexResponse>(call, {"create_vector_index", r.index_name(), {}},
                                            [&](CreateVectorIndexResponse&) { creations_.push_back(r); });
  }
  RpcResult<DropVectorIndexResponse> drop_vector_index(CallContext& call, const DropVectorIndexRequest& r) override {
    // Dropping an unknown index succeeds, and the noted creations stay.
    return serve<DropVectorIndexResponse>(call, {"drop_vector_index", r.index_name(), {}},
                                          [&](DropVectorIndexResponse&) { vectors_.erase(r.index_name()); });
  }

 private:
  // Called from vector_search's lambda, so mu_ is already held. For the query (1, 0), a vector (3,
  // 4) gets 2*2 + 4*4 = 20, with no square root taken.
  std::vector<std::pair<std::uint64_t, float>> exact(const VectorSearchRequest& r) {
    std::vector<std::pair<std::uint64_t, float>> hits;
    for (const auto& [id, kept] : vectors_[r.index_name()]) {
      const std::vector<float>& v = kept.vector;
      float d = 0;
      // Compares as many components as both sides have, so differing lengths do not read out of
      // bounds and the surplus adds nothing.
      for (std::size_t j = 0; j < v.size() && j < static_cast<std::size_t>(r.query_size()); ++j) {
        d += (v[j] - r.query(j)) * (v[j] - r.query(j));
      }
      hits.emplace_back(id, d);
    }
    // The hits start in ascending id order from the map, and the stable sort keeps that order for
    // equal distances, so ties come out the same on every run.
    std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    return hits;
  }

  struct Kept {
    std::vector<float> vector;
    std::uint64_t version = 0;
  };

  // Under mu_: stores the vector at a new version and returns it.
  std::uint64_t keep(const std::string& index, std::uint64_t id, const google::protobuf::RepeatedField<float>& v) {
    // mu_ protects one node only, so the clock has to be atomic to give different versions to puts
    // running on different nodes.
    const std::uint64_t version = ++fake_version_clock;
    vectors_[index][id] = Kept{{v.begin(), v.end()}, version};
    return version;
  }
  // Under mu_: deletes `id` unless `older_than` (not 0) keeps it; 1 when it deleted.
  std::uint32_t erase(const std::string& index, std::uint64_t id, std::uint64_t older_than) {
    auto& kept = vectors_[index];
    const auto it = kept.find(id);
    // With older_than 7, a copy at version 6 is deleted and one at version 7 or above stays. This
    // is how a delete spares a copy written after its bound was taken.
    if (it == kept.end() || (older_than != 0 && it->second.version >= older_than)) return 0;
    kept.erase(it);
    return 1;
  }

  // Records the request, then asks the failure function with the lock released, then applies under
  // the lock. A failed request is thus recorded but changes no vector, and the lambdas may call
  // keep, erase and exact, which expect mu_ to be held.
  template <class Response, class Apply>
  RpcResult<Response> serve(CallContext& call, VectorReceived received, Apply apply) {
    received.metadata = call.metadata();
    Failure failure;
    {
      std::lock_guard lock(mu_);
      received_.push_back(received);
      failure = failure_;
    }
    if (failure) {
      if (auto status = failure(received)) return std::unexpected(*status);
    }
    std::lock_guard lock(mu_);
    Response response;
    apply(response);
    return response;
  }

  mutable std::mutex mu_;
  Failure failure_;
  // nullopt means no hits were set and searches are exact, which an empty list could not express.
  std::optional<std::vector<std::pair<std::uint64_t, float>>> search_hits_;
  std::map<std::string, std::map<std::uint64_t, Kept>> vectors_;
  std::vector<VectorReceived> received_;
  std::vector<CreateVectorIndexRequest> creations_;
};

// A FakeVectorNode served on a free loopback port.
struct ServedVectorNode {
  std::shared_ptr<FakeVectorNode> node = std::make_shared<FakeVectorNode>();
  std::unique_ptr<grpc_service::RunningServer> server;

  ServedVectorNode() {
    auto configured = grpc_service::configured_server();
    // Adds the one service only, where ServedNode also serves call streams. Port 0 asks the system
    // for a free port, which address() then reports.
    auto running = configured.add_service(grpc_service::ZududOrServer(node, grpc_service::MessageLimits::unlimited()))
                       ? configured.start("127.0.0.1:0")
                       : std::unexpected(std::string("cannot add the service"));
    if (!running) {
      std::fprintf(stderr, "fake vector node: %s\n", running.error().c_str());
      std::abort();
    }
    server = std::move(*running);
  }
  ~ServedVectorNode() {
    if (server) server->shutdown();
  }
  std::string address() const { return fmt::format("127.0.0.1:{}", server->port()); }
};

}  // namespace zududor::network::gateway_service::testing
