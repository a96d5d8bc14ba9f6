// Graph groups: the column families of one graph freeze together and flush together: each
// member into an ordinary level-0 table of its own (what reads are served from), and the group
// into one graph SST file, recorded at level 0 under the group's first flushed family.
#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "db/db_impl.h"
#include "engine/sst/file_writer.h"
#include "engine/sst/graph_sst/memtable_flush.h"
#include "engine/sst/graph_sst/role_map.h"
#include "db/applied_index.h"
#include "util/clock.h"
#include "util/logging/logging.h"
#include "util/text.h"

namespace zududor::db {

namespace {

constexpr std::string_view kLogTarget = "zududor::db::db_impl";

using engine::mem::MemTablePtr;
namespace graph_sst = engine::sst::graph_sst;

}  // namespace

void DBImpl::register_graph_group(std::string_view name, std::span<const std::uint32_t> cf_ids) {
  memtables_->register_graph_group(name, cf_ids);
}

void DBImpl::register_graph_config(std::string_view name, const graph_sst::GraphFlushConfig& config) {
  std::lock_guard lock(graph_configs_mutex_);
  graph_configs_.insert_or_assign(std::string(name), config);
}

bool DBImpl::is_graph_cf(std::uint32_t cf_id) const { return memtables_->graph_group_for_cf(cf_id).has_value(); }

Result<std::vector<MemTablePtr>> DBImpl::freeze_graph_group(const std::string& group, std::uint64_t log_number) {
  return sequencer_->freeze([&](std::uint64_t q) { return freeze_graph_group_at(group, q, log_number); });
}

Result<std::vector<MemTablePtr>> DBImpl::freeze_graph_group_at(const std::string& group, std::uint64_t q,
                                                               std::uint64_t log_number) {
  ZUDUDOR_ASSIGN_OR_RETURN(auto members, memtables_->freeze_graph_group(group, q, log_number));
  std::vector<MemTablePtr> memtables;
  memtables.reserve(members.size());
  for (auto& [cf_id, memtable] : members) {
    read_views_.memtables_changed(cf_id);
    memtables.push_back(std::move(memtable));
  }
  return memtables;
}

Status DBImpl::flush_graph_memtables_to_sst(std::vector<MemTablePtr> memtables) {
  return retry_background_flush("graph flush", [&] { return graph_flush_once(memtables); });
}

Status DBImpl::graph_flush_once(const std::vector<MemTablePtr>& frozen) {
  // Age order, as for ordinary flushes: a member's table must never be recorded while an older
  // memtable of that member waits unflushed. Its applied-index record would then claim entries
  // whose writes (merge operands of adjacency lists) exist only in the older memtable, and a
  // restart would skip them. A freeze for room and a flush asked for by the Raft layer may each
  // hand a group's memtables to a flush, in either order. So graph flushes run one at a time,
  // and each takes every memtable of the group still waiting that is not newer than the ones it
  // was given: the older ones are recorded with them, and a later call finds them retired.
  std::lock_guard serial(graph_flush_mutex_);
  std::optional<std::string> group;
  std::uint64_t newest_first_sequence = 0;
  for (const MemTablePtr& memtable : frozen) {
    if (!group) group = memtables_->graph_group_for_cf(memtable->cf_id());
    newest_first_sequence = std::max(newest_first_sequence, memtable->first_sequence());
  }
  if (!group) {
    if (frozen.empty() || !memtables_->get_cf(frozen.front()->cf_id())) return {};  // nothing, or dropped
    return fail(DBError::invalid_argument(fmt::format("CF {} is not part of a graph group", frozen.front()->cf_id())));
  }
  // Memtables of a family dropped meanwhile have nothing left to keep; those another flush
  // recorded are retired.
  std::vector<MemTablePtr> memtables;
  const auto view = memtables_->view();  // held: a newer one may be published meanwhile
  for (const auto& [cf_id, cf] : *view) {
    if (memtables_->graph_group_for_cf(cf_id) != group) continue;
    for (const auto* waiting : {&cf->immutables, &cf->flushing}) {
      for (const MemTablePtr& memtable : *waiting) {
        if (memtable->first_sequence() <= newest_first_sequence) memtables.push_back(memtable);
      }
    }
  }
  if (memtables.empty()) return {};
  // Older memtables first, so that the newest version of a key is the one kept and level-0
  // tables are recorded in age order.
  std::stable_sort(memtables.begin(), memtables.end(),
                   [](const MemTablePtr& a, const MemTablePtr& b) { return a->first_sequence() < b->first_sequence(); });
  // Frozen by another caller, whose writers may still be finishing.
  for (const MemTablePtr& memtable : memtables) memtable->wait_for_writers();
  if (memtables.size() != frozen.size()) {
    LOG_INFO("[DB] graph flush: group='{}' flushes {} waiting memtables, {} handed to it", *group, memtables.size(),
             frozen.size());
  }
  // The graph SST is recorded under the first family handed in (the group's first member), as
  // it always was; older memtables picked up here do not move it.
  std::uint32_t first_cf = memtables.front()->cf_id();
  for (const MemTablePtr& memtable : frozen) {
    if (memtables_->get_cf(memtable->cf_id())) {
      first_cf = memtable->cf_id();
      break;
    }
  }
  graph_sst::GraphFlushConfig config;
  {
    std::lock_guard lock(graph_configs_mutex_);
    const auto it = graph_configs_.find(*group);
    if (it == graph_configs_.end()) {
      return fail(
          DBError::invalid_argument(fmt::format("no graph flush config registered for group '{}'", *group)));
    }
    config = it->second;
  }
  LOG_INFO("[DB] graph flush: group='{}' memtables={} dim={} m_max0={}", *group, memtables.size(), config.dim,
           config.m_max0);

  graph_sst::GraphRoleMapBuilder builder(util::now_millis());
  for (const MemTablePtr& memtable : memtables) {
    ZUDUDOR_ASSIGN_OR_RETURN(const ColumnFamilyPtr cf, versions_->column_family_by_id(memtable->cf_id()));
    if (cf->graph_role() == graph_sst::GraphRole::None) {
      return fail(DBError::invalid_argument(fmt::format("CF {} has no graph role", memtable->cf_id())));
    }
    builder.add_memtable(cf->graph_role(), *memtable, cf->merge_operator().get());
  }
  graph_sst::GraphRoleMap roles = std::move(builder).build();
  // The Raft layer's record (the applied index every replicated write carries) is no graph
  // data: read as a node id it would add a node to the image. Only that exact key: node ids
  // may spell the reserved prefix.
  for (auto& [role, role_pairs] : roles) {
    std::erase_if(role_pairs, [](const auto& pair) { return pair.first == kAppliedIndexKey; });
  }
  const std::uint64_t pairs = graph_sst::count_pairs(roles);

  // Every member's memtable also becomes an ordinary level-0 table of its family: reads
  // (point reads, scans, edge queries) are served from those, which keep every version,
  // tombstone and merge operand the memtable held. The graph SST is the group's image in the
  // graph layout; it keeps only live pairs, so it could not serve reads exactly.
  std::vector<engine::version::VersionEdit> edits;
  std::vector<std::filesystem::path> written;
  const auto abandon = [&](DBError error) {
    for (const std::filesystem::path& path : written) {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
    return fail(std::move(error));
  };
  for (const MemTablePtr& memtable : memtables) {
    auto edit = write_level0_table(memtable);
    if (!edit) return abandon(std::move(edit).error());
    if (!*edit) continue;  // nothing in it
    for (const auto& file : (*edit)->new_files) {
      written.push_back(config_->sst_dir /
                        engine::version::pending_file_name(engine::version::sst_file_name(file.meta->number())));
    }
    edits.push_back(std::move(**edit));
  }

  std::optional<std::uint64_t> graph_sst_number;
  if (pairs > 0) {
    auto graph_edit = write_graph_sst(first_cf, config, roles, pairs);
    if (!graph_edit) return abandon(std::move(graph_edit).error());
    if (*graph_edit) {
      graph_sst_number = (*graph_edit)->new_files.front().meta->number();
      written.push_back(config_->sst_dir /
                        engine::version::pending_file_name(graph_sst::graph_sst_file_name(*graph_sst_number)));
      edits.push_back(std::move(**graph_edit));
    }
  }

  std::set<std::uint32_t> cf_ids;
  for (const MemTablePtr& memtable : memtables) cf_ids.insert(memtable->cf_id());
  {
    // Recorded with one manifest write before the memtables are retired, so the data is never
    // in neither; readers lose the memtables in the step in which they get the tables.
    std::lock_guard lock(install_mutex_);
    if (!edits.empty()) {
      // A failed record may have reached the manifest: its files stay (the next open sorts
      // them out), and the retried flush writes new ones.
      ZUDUDOR_TRY(versions_->log_and_apply_batch(std::move(edits)));
    }
    read_views_.versions_changed(live_families(cf_ids), [&] {
      for (const MemTablePtr& memtable : memtables) {
        (void)memtables_->finish_flush_by_ptr(memtable->cf_id(), memtable);  // fails only for a dropped family
      }
    });
  }
  install_cv_.notify_all();
  stall_cv_.notify_all();
  cleanup_wal();
  if (graph_sst_number) {
    LOG_INFO("[DB] graph flush complete: group='{}' file={} tables={}", *group,
             graph_sst::graph_sst_file_name(*graph_sst_number), written.size() - 1);
  } else {
    LOG_INFO("[DB] graph flush complete: group='{}' tables={}", *group, written.size());
  }
  return {};
}

Result<std::optional<engine::version::VersionEdit>> DBImpl::write_graph_sst(std::uint32_t first_cf,
                                                                           const graph_sst::GraphFlushConfig& config,
                                                                           const graph_sst::GraphRoleMap& roles,
                                                                           std::uint64_t pairs) {
  auto writer = graph_sst::build_graph_sst(config, roles);
  if (!writer) {
    // The graph layout cannot hold this data (a field too small for it); the tables written
    // beside it hold everything, so the flush goes on without the graph SST.
    LOG_WARN("[DB] graph flush: no graph SST for this flush: {}", writer.error().to_string());
    return std::optional<engine::version::VersionEdit>{};
  }
  const std::uint64_t number = versions_->new_file_number();
  // Written under its pending name; the manifest record that lists it gives it its final one.
  const std::filesystem::path path =
      config_->sst_dir / engine::version::pending_file_name(graph_sst::graph_sst_file_name(number));
  LOG_INFO("[DB] graph flush: writing {} ({} entries across {} roles)", text::debug_path(path), pairs, roles.size());
  ZUDUDOR_ASSIGN_OR_RETURN(auto file, engine::sst::BufferedFileWriter::create(path));
  const auto abandon = [&](DBError error) {
    file.reset();
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return fail(std::move(error));
  };
  if (Status finished = writer->finish(*file); !finished) return abandon(std::move(finished).error());
  if (Status synced = file->sync(); !synced) return abandon(std::move(synced).error());
  if (Status closed = file->close(); !closed) return abandon(std::move(closed).error());
  std::error_code size_ec;
  const std::uint64_t size = std::filesystem::file_size(path, size_ec);
  if (size_ec) return abandon(DBError::io(size_ec));
  ZUDUDOR_ASSIGN_OR_RETURN(const ColumnFamilyPtr first, versions_->column_family_by_id(first_cf));
  const std::uint64_t min_log = memtables_->min_log_number();
  return std::optional<engine::version::VersionEdit>(versions_->build_install_edit(
      first_cf, first->cf_type(), number, path, pairs, size, std::string(engine::version::kGraphSstSmallestKey),
      std::string(engine::version::kGraphSstLargestKey),
      min_log != 0 ? std::optional<std::uint64_t>(min_log) : std::nullopt));
}

}  // namespace zududor::db
