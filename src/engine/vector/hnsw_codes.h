// NodeCodes: the quantizer of a quantized HNSW index (PQ-HNSW, SQ-HNSW) and one code per graph
// node, kept in one dense array by the node's slot, so that a walk reads a visited node's code
// with one indexed load (a map by id costs a hash look-up and a pointer chase per node).
//
// Slots stay put only while nothing is inserted or removed, so NodeCodes makes the graph's
// inserts and removes itself, under its own lock held exclusively, and readers hold the lock
// shared while they read codes by slot. Lock order: a training's own mutex, then this lock, then
// the graph's lock.
//
// A training copies the stored vectors, trains and encodes them with no lock held (inserts and
// searches go on), then, under the lock, encodes the nodes that inserts placed in the meantime
// and swaps in the quantizer and all codes at once. So a walk always reads codes made by the
// quantizer it scores with, and once a quantizer exists every node has a code.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "engine/vector/hnsw.h"
#include "engine/vector/types.h"

namespace zududor::engine::vector {

template <class Quantizer>
class NodeCodes {
 public:
  using NodeSlot = HnswIndex::NodeSlot;
  // The code of a vector of the graph's dimension; code_size(quantizer) bytes.
  using Encode = std::function<void(const Quantizer&, std::span<const float>, std::uint8_t* code)>;
  using CodeSize = std::function<std::size_t(const Quantizer&)>;
  using Train = std::function<TextResult<Quantizer>(std::span<const std::vector<float>>)>;

  // A trained quantizer and the codes it made, as a walk reads them.
  struct View {
    const Quantizer* quantizer = nullptr;  // null while untrained
    const std::uint8_t* codes = nullptr;   // code of slot s at codes + s * code_size
    std::size_t code_size = 0;
    const std::uint8_t* code(NodeSlot s) const { return codes + static_cast<std::size_t>(s) * code_size; }
  };

  NodeCodes(HnswIndex& graph, Encode encode, CodeSize code_size)
      : graph_(graph), encode_(std::move(encode)), code_size_(std::move(code_size)) {}

  // Inserts into the graph and, once trained, stores the vector's code. `vector` must have the
  // graph's dimension (the graph refuses others).
  TextStatus insert(std::uint64_t id, std::vector<float> vector) {
    std::shared_ptr<const Quantizer> quantizer;
    {
      std::shared_lock lock(mutex_);
      quantizer = quantizer_;
    }
    // Encode before taking the lock exclusively; a training that replaced the quantizer
    // meanwhile makes it encode again below.
    std::vector<std::uint8_t> code;
    if (quantizer && vector.size() == graph_.config().dim) {
      code.resize(code_size_(*quantizer));
      encode_(*quantizer, vector, code.data());
    }
    std::unique_lock lock(mutex_);
    if (quantizer_ && quantizer_ != quantizer && vector.size() == graph_.config().dim) {
      code.resize(code_size_(*quantizer_));
      encode_(*quantizer_, vector, code.data());
    }
    auto slot = graph_.insert_node(id, std::move(vector));
    if (!slot) return std::unexpected(std::move(slot.error()));
    if (quantizer_) store(*slot, code.data());
    if (training_) placed_during_training_.push_back(*slot);
    return {};
  }

  bool remove(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    return graph_.remove(id);
  }

  // Trains a quantizer on every stored vector and encodes them all. `empty_error` when the graph
  // holds no vector; the trainer's own errors pass through. Either way nothing changes on failure.
  TextStatus train(const Train& train, const std::string& empty_error) {
    std::lock_guard training(train_mutex_);
    {
      std::unique_lock lock(mutex_);
      training_ = true;
      placed_during_training_.clear();
    }
    struct Done {
      NodeCodes& codes;
      ~Done() {
        std::unique_lock lock(codes.mutex_);
        codes.training_ = false;
        codes.placed_during_training_.clear();
      }
    } done{*this};

    std::vector<NodeSlot> slots;
    std::vector<std::vector<float>> vectors;
    graph_.for_each_node([&](NodeSlot s, std::uint64_t, std::span<const float> v) {
      slots.push_back(s);
      vectors.emplace_back(v.begin(), v.end());
    });
    if (vectors.empty()) return text_error(empty_error);
    auto trained = train(vectors);
    if (!trained) return std::unexpected(std::move(trained.error()));
    auto quantizer = std::make_shared<const Quantizer>(std::move(*trained));
    const std::size_t size = code_size_(*quantizer);
    std::vector<std::uint8_t> codes;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      grow(codes, slots[i], size);
      encode_(*quantizer, vectors[i], codes.data() + static_cast<std::size_t>(slots[i]) * size);
    }

    std::unique_lock lock(mutex_);
    // Nodes placed since the copy (new ones, replaced vectors, reused slots) get codes now.
    for (const NodeSlot s : placed_during_training_) {
      if (auto v = graph_.vector_in(s)) {
        grow(codes, s, size);
        encode_(*quantizer, *v, codes.data() + static_cast<std::size_t>(s) * size);
      }
    }
    quantizer_ = std::move(quantizer);
    codes_ = std::move(codes);
    return {};
  }

  bool trained() const {
    std::shared_lock lock(mutex_);
    return quantizer_ != nullptr;
  }

  // Once trained, every stored vector must have the code the current quantizer makes of it.
  TextStatus check() const {
    std::shared_lock lock(mutex_);
    if (!quantizer_) return {};
    const std::size_t size = code_size_(*quantizer_);
    std::vector<std::uint8_t> expected(size);
    bool ok = true;
    graph_.for_each_node([&](NodeSlot s, std::uint64_t, std::span<const float> v) {
      encode_(*quantizer_, v, expected.data());
      const std::size_t at = static_cast<std::size_t>(s) * size;
      ok = ok && at + size <= codes_.size() && std::equal(expected.begin(), expected.end(), codes_.begin() + at);
    });
    if (!ok) return text_error("a node's code is not the code of its vector");
    return {};
  }

  // fn(View) under the shared lock; inserts and removes wait until it returns.
  template <class Fn>
  decltype(auto) read(Fn&& fn) const {
    std::shared_lock lock(mutex_);
    return fn(View{quantizer_.get(), codes_.data(), quantizer_ ? code_size_(*quantizer_) : 0});
  }

 private:
  static void grow(std::vector<std::uint8_t>& codes, NodeSlot s, std::size_t size) {
    const std::size_t need = (static_cast<std::size_t>(s) + 1) * size;
    if (codes.size() < need) codes.resize(std::max(need, codes.size() + codes.size() / 2));
  }
  void store(NodeSlot s, const std::uint8_t* code) {
    const std::size_t size = code_size_(*quantizer_);
    grow(codes_, s, size);
    std::copy(code, code + size, codes_.data() + static_cast<std::size_t>(s) * size);
  }

  HnswIndex& graph_;
  const Encode encode_;
  const CodeSize code_size_;
  std::mutex train_mutex_;  // one training at a time
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const Quantizer> quantizer_;
  std::vector<std::uint8_t> codes_;
  bool training_ = false;
  std::vector<NodeSlot> placed_during_training_;
};

}  // namespace zududor::engine::vector
