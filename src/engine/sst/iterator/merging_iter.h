// MergingIterator: one ordered stream over several InternalIterators.
//
// The children are kept in a binary min-heap on their current keys, so a step costs
// O(log children) key comparisons and nothing is copied. Keys compare in internal-key order
// (mem::compare_internal_keys); equal keys come from the child listed first.
//
// A child that stops on an error stops the merge: the iterator becomes not valid and status()
// carries the child's error, because going on without that child would present its keys as
// absent.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/sst/iterator/internal_iter.h"

namespace zududor::engine::sst::iterator {

class MergingIterator final : public InternalIterator {
 public:
  explicit MergingIterator(std::vector<std::unique_ptr<InternalIterator>> children);

  bool valid() const override { return !heap_.empty() && status_.has_value(); }
  void seek_to_first() override;
  void seek(std::string_view target) override;
  void next() override;
  std::string_view key() const override { return top().key(); }
  std::string_view value() const override { return top().value(); }
  Status status() const override { return status_; }

 private:
  InternalIterator& top() const { return *children_[heap_.front()]; }
  // Rebuilds the heap from every valid child after a seek; notes the first child error.
  void rebuild();
  // Whether child a's entry comes after child b's.
  bool after(std::size_t a, std::size_t b) const;

  std::vector<std::unique_ptr<InternalIterator>> children_;
  std::vector<std::size_t> heap_;  // indices of valid children, smallest entry first
  Status status_;
};

}  // namespace zududor::engine::sst::iterator
