#include "db/read_view.h"

#include <algorithm>

namespace zududor::db {

using engine::mem::MemTablePtr;
using Pin = std::shared_ptr<const ReadViews::Map>;

// A thread's reference to the published map: null when a publication emptied it, `borrowed`
// while a lease of the thread reads through it. Aligned to a cache line of its own, so that
// threads taking leases never write to a line another reader uses.
struct alignas(64) ReadViewSlot {
  std::atomic<Pin*> held{nullptr};
};

namespace {

// Marks a slot whose reference a lease has taken out.
Pin borrowed_mark;
Pin* const borrowed = &borrowed_mark;

std::uint64_t next_slots_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void drop(Pin* pin) {
  if (pin != nullptr && pin != borrowed) delete pin;
}

}  // namespace

// The slots of one ReadViews, one per thread that read through it. A thread removes its slot
// when it exits; the rest go with the ReadViews.
struct ReadViewSlots {
  const std::uint64_t id = next_slots_id();  // never reused, unlike the object's address
  std::mutex mutex;
  std::vector<std::unique_ptr<ReadViewSlot>> slots;

  ~ReadViewSlots() {
    for (const auto& slot : slots) drop(slot->held.load(std::memory_order_acquire));
  }

  ReadViewSlot* add() {
    std::lock_guard lock(mutex);
    return slots.emplace_back(std::make_unique<ReadViewSlot>()).get();
  }

  void remove(ReadViewSlot* slot) {
    std::lock_guard lock(mutex);
    const auto it = std::find_if(slots.begin(), slots.end(), [&](const auto& s) { return s.get() == slot; });
    if (it == slots.end()) return;
    drop((*it)->held.exchange(nullptr, std::memory_order_acq_rel));
    slots.erase(it);
  }

  // Empties every slot; returns the references they held.
  std::vector<Pin*> empty_all() {
    std::vector<Pin*> dropped;
    std::lock_guard lock(mutex);
    for (const auto& slot : slots) {
      Pin* pin = slot->held.exchange(nullptr, std::memory_order_acq_rel);
      if (pin != nullptr && pin != borrowed) dropped.push_back(pin);
    }
    return dropped;
  }
};

namespace {

// The calling thread's slots, one per ReadViews it read through.
class ThreadSlots {
 public:
  ~ThreadSlots() {
    for (const Entry& entry : entries_) {
      if (const auto owner = entry.owner.lock()) owner->remove(entry.slot);
    }
  }

  ReadViewSlot* slot_in(const std::shared_ptr<ReadViewSlots>& slots) {
    for (const Entry& entry : entries_) {
      if (entry.id == slots->id) return entry.slot;
    }
    std::erase_if(entries_, [](const Entry& entry) { return entry.owner.expired(); });
    ReadViewSlot* slot = slots->add();
    entries_.push_back({slots->id, slots, slot});
    return slot;
  }

 private:
  struct Entry {
    std::uint64_t id;
    std::weak_ptr<ReadViewSlots> owner;
    ReadViewSlot* slot;
  };
  std::vector<Entry> entries_;
};

thread_local ThreadSlots thread_slots;

}  // namespace

ReadViews::Lease::Lease(const ReadViews& views) {
  ReadViewSlot* slot = thread_slots.slot_in(views.slots_);
  Pin* held = slot->held.exchange(borrowed, std::memory_order_acquire);
  if (held == borrowed) {  // an outer lease of this thread holds the slot
    own_ = views.published_.load();
    map_ = own_.get();
    return;
  }
  // Emptied by a publication (which stored its map before): load the map afresh.
  if (held == nullptr) held = new Pin(views.published_.load());
  slot_ = slot;
  pinned_ = held;
  map_ = held->get();
}

ReadViews::Lease::~Lease() {
  if (slot_ == nullptr) return;
  Pin* expected = borrowed;
  // A publication emptied the slot meanwhile: the reference is stale, drop it.
  if (!slot_->held.compare_exchange_strong(expected, pinned_, std::memory_order_release, std::memory_order_relaxed)) {
    delete pinned_;
  }
}

ReadViews::ReadViews(std::shared_ptr<const engine::mem::MemTableSet> memtables)
    : memtables_(std::move(memtables)),
      published_(std::make_shared<const Map>()),
      slots_(std::make_shared<ReadViewSlots>()) {}

ReadViews::~ReadViews() = default;

ReadViewPtr ReadViews::build(const engine::version::ColumnFamilyPtr& cf, engine::version::VersionPtr version) const {
  const auto tables = memtables_->get_cf(cf->id());
  if (!tables) return nullptr;
  auto view = std::make_shared<ReadView>();
  view->cf = cf;
  view->memtables = tables->in_lookup_order();
  std::sort(view->memtables.begin(), view->memtables.end(),
            [](const MemTablePtr& a, const MemTablePtr& b) { return a->first_sequence() > b->first_sequence(); });
  view->version = std::move(version);
  return view;
}

void ReadViews::publish() {
  published_.store(std::make_shared<const Map>(views_));
  for (Pin* pin : slots_->empty_all()) delete pin;
}

void ReadViews::memtables_changed(std::uint32_t cf_id) {
  std::lock_guard lock(mutex_);
  const auto it = views_.find(cf_id);
  if (it == views_.end()) return;
  ReadViewPtr view = build(it->second->cf, it->second->version);
  if (view) {
    it->second = std::move(view);
  } else {
    views_.erase(it);
  }
  publish();
}

void ReadViews::versions_changed(const std::vector<engine::version::ColumnFamilyPtr>& cfs,
                                 const std::function<void()>& retire) {
  std::lock_guard lock(mutex_);
  if (retire) retire();
  for (const engine::version::ColumnFamilyPtr& cf : cfs) {
    if (ReadViewPtr view = build(cf, cf->current())) {
      views_.insert_or_assign(cf->id(), std::move(view));
    } else {
      views_.erase(cf->id());
    }
  }
  publish();
}

void ReadViews::remove(std::uint32_t cf_id) {
  std::lock_guard lock(mutex_);
  views_.erase(cf_id);
  publish();
}

}  // namespace zududor::db
