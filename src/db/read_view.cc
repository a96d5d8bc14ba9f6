#include "db/read_view.h"

#include <algorithm>

namespace zududor::db {

using engine::mem::MemTablePtr;

ReadViews::ReadViews(std::shared_ptr<const engine::mem::MemTableSet> memtables)
    : memtables_(std::move(memtables)), published_(std::make_shared<const Map>()) {}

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
  published_.store(std::make_shared<const Map>(views_));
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
  published_.store(std::make_shared<const Map>(views_));
}

void ReadViews::remove(std::uint32_t cf_id) {
  std::lock_guard lock(mutex_);
  views_.erase(cf_id);
  published_.store(std::make_shared<const Map>(views_));
}

}  // namespace zududor::db
