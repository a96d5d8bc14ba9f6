/*
 * Merges sorted children through a heap of child indices ordered by the children's current keys. A
 * seek moves every child and rebuilds the heap; a step moves just the child in front.
 */
#include "engine/sst/iterator/merging_iter.h"

#include <algorithm>

#include "engine/mem/internal_key.h"

namespace zududor::engine::sst::iterator {

MergingIterator::MergingIterator(std::vector<std::unique_ptr<InternalIterator>> children)
    : children_(std::move(children)) {
  heap_.reserve(children_.size());
}

bool MergingIterator::after(std::size_t a, std::size_t b) const {
  const auto order = mem::compare_internal_keys(children_[a]->key(), children_[b]->key());
  // Used as the heap's less-than, "comes after" puts the smallest entry in front, since the
  // standard heap functions keep the largest there. The index breaks ties, so child 0 wins over
  // child 1.
  if (order != 0) return order > 0;
  return a > b;
}

void MergingIterator::rebuild() {
  heap_.clear();
  status_ = {};
  for (std::size_t i = 0; i < children_.size(); ++i) {
    if (children_[i]->valid()) {
      heap_.push_back(i);
    } else if (Status s = children_[i]->status(); !s && status_) {
      status_ = std::move(s);
    }
  }
  const auto cmp = [this](std::size_t a, std::size_t b) { return after(a, b); };
  std::make_heap(heap_.begin(), heap_.end(), cmp);
}

void MergingIterator::seek_to_first() {
  for (auto& child : children_) child->seek_to_first();
  rebuild();
}

void MergingIterator::seek(std::string_view target) {
  for (auto& child : children_) child->seek(target);
  rebuild();
}

void MergingIterator::next() {
  if (!valid()) return;
  const auto cmp = [this](std::size_t a, std::size_t b) { return after(a, b); };
  // The child must leave the heap before it moves: its key takes part in the ordering, and
  // changing it in place would break the heap.
  std::pop_heap(heap_.begin(), heap_.end(), cmp);
  InternalIterator& child = *children_[heap_.back()];
  child.next();
  if (child.valid()) {
    std::push_heap(heap_.begin(), heap_.end(), cmp);
    return;
  }
  heap_.pop_back();
  if (Status s = child.status(); !s) status_ = std::move(s);
}

}  // namespace zududor::engine::sst::iterator
