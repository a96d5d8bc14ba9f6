// SlotTable: finds the slot of an id, for an owner that records each slot's id itself.
//
// Open addressing with linear probing over slot numbers only: an entry is 4 bytes, the id it
// stands for is read through the owner's `id_of(slot)`. The table is at most half full, so a
// lookup of an absent id ends after a couple of probes. Entries are never removed one by one:
// the owner clears the table and adds back what stays.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace zududor::engine::vector {

class SlotTable {
 public:
  template <class IdOf>
  std::optional<std::uint32_t> find(std::uint64_t id, const IdOf& id_of) const {
    if (entries_.empty()) return std::nullopt;
    for (std::size_t i = home(id);; i = (i + 1) & mask()) {
      const std::uint32_t slot = entries_[i];
      if (slot == kEmpty) return std::nullopt;
      if (id_of(slot) == id) return slot;
    }
  }

  // Adds an id that the table does not hold.
  template <class IdOf>
  void insert(std::uint64_t id, std::uint32_t slot, const IdOf& id_of) {
    if (2 * (count_ + 1) > entries_.size()) {
      std::vector<std::uint32_t> old(std::max<std::size_t>(16, 2 * entries_.size()), kEmpty);
      old.swap(entries_);
      for (const std::uint32_t s : old) {
        if (s != kEmpty) place(id_of(s), s);
      }
    }
    place(id, slot);
    ++count_;
  }

  // fn(slot) for every entry.
  template <class Fn>
  void for_each(const Fn& fn) const {
    for (const std::uint32_t s : entries_) {
      if (s != kEmpty) fn(s);
    }
  }

  void clear() {
    entries_.clear();
    entries_.shrink_to_fit();
    count_ = 0;
  }
  std::size_t size() const { return count_; }

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFF;

  std::size_t mask() const { return entries_.size() - 1; }
  // Fibonacci hashing: the top bits of the id times 2^64 / golden ratio (ids are often sequential).
  std::size_t home(std::uint64_t id) const {
    return static_cast<std::size_t>((id * 0x9E3779B97F4A7C15ull) >> (64 - std::countr_zero(entries_.size())));
  }
  void place(std::uint64_t id, std::uint32_t slot) {
    std::size_t i = home(id);
    while (entries_[i] != kEmpty) i = (i + 1) & mask();
    entries_[i] = slot;
  }

  std::vector<std::uint32_t> entries_;  // a power of two of them, or none
  std::size_t count_ = 0;
};

}  // namespace zududor::engine::vector
