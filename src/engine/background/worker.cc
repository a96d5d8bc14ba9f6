/*
 * Two thread pools take their work from queues, each pool guarded by one mutex that a worker gives
 * up while a task runs. Flush tasks are popped in queue order and merged where possible;
 * compaction work consists of Command objects, popped from a ready queue into which delayed ones
 * move once due. A compaction keeps itself going: pick_and_queue_now registers a plan and queues a
 * CompactionCommand, which executes, releases the plan and hands the next request to
 * schedule_request. After a failure that request waits as a RetryCommand. Threads share ownership
 * of their pool, so a thread can outlive the BackgroundWorker.
 */
#include "engine/background/worker.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <utility>

#include "engine/version/compaction/strategy.h"
#include "util/logging/logging.h"
#include "util/thread_name.h"

namespace zududor::engine::background {

namespace {

constexpr std::string_view kLogTarget = "zududor::engine::background";
// Flush tasks merged into the first one of a batch, at most.
constexpr std::size_t kMaxMergedFlushTasks = 32;

using Clock = std::chrono::steady_clock;
using version::compaction::CompactionExecutor;
using version::compaction::CompactionPlan;
using version::compaction::CompactionStrategy;
using version::compaction::RunningFiles;

// Named by the starting thread, so that they are in place when start_with returns.
std::thread start_named_thread(const std::string& name, std::function<void()> body) {
  std::thread thread(std::move(body));
  util::name_thread(thread, name);
  return thread;
}

// Joins `thread`, unless it is the calling thread: that one ends on its own after its task.
void join_unless_self(std::thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    // A thread that joins itself gets a deadlock error, and destroying a std::thread that is still
    // joinable calls std::terminate; detaching avoids both.
    thread.detach();
  } else {
    thread.join();
  }
}

// One flush: immutable memtables of one database, in hand-out order.
struct FlushMemTableCommand {
  std::vector<mem::MemTablePtr> memtables;
  std::weak_ptr<BackgroundDatabase> db;
  bool graph = false;  // the memtables of one graph group, flushed into its graph SST

  void execute() const;
};

// A unit of work for the compaction threads. The queues own commands through pointers to this
// base, so the virtual destructor is what lets a dropped CompactionCommand end its registration.
class Command {
 public:
  virtual ~Command() = default;
  virtual void execute() = 0;
};

}  // namespace

struct BackgroundWorker::FlushPool {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<FlushMemTableCommand> queue;  // guarded by mutex
  bool shutdown = false;                   // guarded by mutex
};

struct BackgroundWorker::CompactionPool {
  explicit CompactionPool(std::chrono::milliseconds delay) : retry_delay(delay) {}

  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::unique_ptr<Command>> ready;                         // guarded by mutex
  // Keyed by the time a command falls due, so begin() is the next one; a multimap because two
  // commands may share a time point.
  std::multimap<Clock::time_point, std::unique_ptr<Command>> delayed;  // guarded by mutex
  bool shutdown = false;                                               // guarded by mutex
  const std::chrono::milliseconds retry_delay;
  // Atomic because picks run on foreground and compaction threads without holding the mutex.
  std::atomic<bool> refusal_reported{false};
};

namespace {

using CompactionPoolPtr = std::shared_ptr<BackgroundWorker::CompactionPool>;
// Queued commands refer to their pool weakly: the pool holds them.
using CompactionPoolRef = std::weak_ptr<BackgroundWorker::CompactionPool>;

// Takes the pool's mutex, so the caller must not hold it. A delayed command notifies as well: a
// sleeping thread has to work out its wait anew, since the new command may be due before the one
// it waits for.
void enqueue(const CompactionPoolPtr& pool, std::unique_ptr<Command> command, Clock::time_point not_before) {
  {
    std::lock_guard lock(pool->mutex);
    // steady_clock does not go back, so a caller that passes Clock::now() lands in the ready
    // queue.
    if (not_before <= Clock::now()) {
      pool->ready.push_back(std::move(command));
    } else {
      pool->delayed.emplace(not_before, std::move(command));
    }
  }
  pool->cv.notify_one();
}

// Picks a plan for the request now, registers it and queues it.
void pick_and_queue_now(const CompactionPoolPtr& pool, const std::shared_ptr<BackgroundDatabase>& db,
                        const CompactionRequest& request);
// As above, or after the back-off for a request that follows failures.
void schedule_request(const CompactionPoolPtr& pool, const std::shared_ptr<BackgroundDatabase>& db,
                      const CompactionRequest& request);

// One registered plan: executed, installed, released, and followed by the next request.
class CompactionCommand final : public Command {
 public:
  CompactionCommand(CompactionPoolRef pool, std::weak_ptr<BackgroundDatabase> db,
                    std::shared_ptr<version::VersionSet> version_set, std::shared_ptr<const CompactionPlan> plan,
                    std::shared_ptr<const CompactionExecutor> executor, std::uint32_t failed_attempts)
      : pool_(std::move(pool)),
        db_(std::move(db)),
        version_set_(std::move(version_set)),
        plan_(std::move(plan)),
        executor_(std::move(executor)),
        failed_attempts_(failed_attempts) {}

  // A command dropped unexecuted (at shutdown) or skipped still ends its registration.
  ~CompactionCommand() override { release(); }

  // Runs without the pool's mutex. The strong reference lasts to the end of the method; if the
  // database is already gone, the early return leaves the registration to the destructor.
  void execute() override {
    const std::shared_ptr<BackgroundDatabase> db = db_.lock();
    if (!db) {
      LOG_WARN("[CompactionCommand] DB already dropped, skipping compaction cf={}", plan_->cf_id);
      return;
    }
    const bool installed = run(*db);
    // Released whatever happened, so that the inputs can be picked again (after a failure)
    // or deleted (after an installation) once no reader needs them.
    release();
    db->delete_obsolete_files();
    if (db->is_closed()) return;
    // The follow-up has no key bounds, even if the request behind this plan had them, so it looks
    // at the whole column family and may take a quiet compaction.
    CompactionRequest next(plan_->cf_id);
    // Success starts the count afresh and leads to an immediate pick. A plan that came after 2
    // failures and fails too passes on 3, which means a wait of 800 ms with the default delay.
    next.failed_attempts = installed ? 0 : failed_attempts_ + 1;
    if (const CompactionPoolPtr pool = pool_.lock()) schedule_request(pool, db, next);
  }

 private:
  // True only when the output was both produced and installed. Exceptions become an ordinary
  // failure here: one that escaped would skip the release and the retry in execute() and, on
  // leaving the thread function, end the process.
  bool run(BackgroundDatabase& db) const {
    try {
      auto result = executor_->execute(*plan_);
      if (!result) {
        LOG_ERROR("[CompactionCommand] compaction execution failed cf={}: {}", plan_->cf_id, result.error().debug());
        return false;
      }
      if (Status applied = db.apply_compaction_result(*plan_, *result); !applied) {
        LOG_ERROR("[CompactionCommand] apply_compaction_result failed cf={}: {}", plan_->cf_id,
                  applied.error().debug());
        return false;
      }
      return true;
    } catch (const std::exception& e) {
      LOG_ERROR("[CompactionCommand] compaction panicked cf={}, cleaning up: {}", plan_->cf_id, e.what());
    } catch (...) {
      LOG_ERROR("[CompactionCommand] compaction panicked cf={}, cleaning up", plan_->cf_id);
    }
    return false;
  }

  // Called by execute() and again by the destructor; the flag turns the second call into a no-op,
  // so finish_compaction runs once per command. A plain bool is enough because a command has one
  // owner at a time.
  void release() {
    if (std::exchange(released_, true)) return;
    version_set_->finish_compaction(*plan_);
  }

  CompactionPoolRef pool_;
  std::weak_ptr<BackgroundDatabase> db_;
  // Strong, unlike db_: the registration has to be ended even when the database object is gone.
  std::shared_ptr<version::VersionSet> version_set_;
  std::shared_ptr<const CompactionPlan> plan_;
  std::shared_ptr<const CompactionExecutor> executor_;
  std::uint32_t failed_attempts_;
  bool released_ = false;
};

// The next attempt at a column family whose compactions failed, picked after a back-off.
class RetryCommand final : public Command {
 public:
  RetryCommand(CompactionPoolRef pool, std::weak_ptr<BackgroundDatabase> db, std::uint32_t cf_id,
               std::uint32_t failed_attempts)
      : pool_(std::move(pool)), db_(std::move(db)), cf_id_(cf_id), failed_attempts_(failed_attempts) {}

  // Calls pick_and_queue_now directly, because schedule_request would see the non-zero count and
  // queue another RetryCommand without picking. The plan is chosen here, from the version that is
  // current after the wait.
  void execute() override {
    const std::shared_ptr<BackgroundDatabase> db = db_.lock();
    const CompactionPoolPtr pool = pool_.lock();
    if (!db || !pool || db->is_closed()) return;
    CompactionRequest request(cf_id_);
    // Carried into the new CompactionCommand, so that another failure lengthens the wait instead
    // of starting from the base delay again.
    request.failed_attempts = failed_attempts_;
    pick_and_queue_now(pool, db, request);
  }

 private:
  CompactionPoolRef pool_;
  std::weak_ptr<BackgroundDatabase> db_;
  std::uint32_t cf_id_;
  std::uint32_t failed_attempts_;
};

// A deletion of obsolete files, asked for when a version that may have held them went away.
class DeleteObsoleteFilesCommand final : public Command {
 public:
  explicit DeleteObsoleteFilesCommand(std::weak_ptr<BackgroundDatabase> db) : db_(std::move(db)) {}

  void execute() override {
    // The temporary reference may turn out to be the last one; the database is then destroyed on
    // this compaction thread, which is the case join_unless_self detaches for.
    if (const std::shared_ptr<BackgroundDatabase> db = db_.lock()) db->delete_obsolete_files();
  }

 private:
  std::weak_ptr<BackgroundDatabase> db_;
};

// Doubles once per failure after the first and stops at the cap, so a long run of failures cannot
// overflow the delay. With the default 200 ms, 1 failure gives 200, 2 give 400 and 8 give 25600; 9
// reach 51200, which is cut to 30000.
std::chrono::milliseconds retry_delay_for(const BackgroundWorker::CompactionPool& pool, std::uint32_t failures) {
  std::chrono::milliseconds delay = pool.retry_delay;
  for (std::uint32_t i = 1; i < failures && delay < BackgroundWorker::kMaxRetryDelay; ++i) delay *= 2;
  return std::min(delay, BackgroundWorker::kMaxRetryDelay);
}

// Runs on whichever thread asks: the caller of schedule_compaction or a compaction thread. An
// early return queues nothing and forgets the failure count, so this chain of compactions rests
// until a new request arrives.
void pick_and_queue_now(const CompactionPoolPtr& pool, const std::shared_ptr<BackgroundDatabase>& db,
                        const CompactionRequest& request) {
  const std::uint32_t cf_id = request.cf_id;
  if (db->is_graph_cf(cf_id)) {
    LOG_DEBUG("[BackgroundWorker] skipping compaction for graph CF {}", cf_id);
    return;
  }
  LOG_INFO("[BackgroundWorker] scheduling compaction cf={}", cf_id);
  const std::shared_ptr<version::VersionSet> version_set = db->version_set();
  const version::ColumnFamilyPtr cf = version_set->get_cfd(cf_id);
  if (!cf) {
    LOG_DEBUG("[BackgroundWorker] skipping compaction of dropped CF {}", cf_id);
    return;
  }
  // Built from the settings as they are now, for this attempt only.
  const util::DbConfig& config = version_set->config();
  const std::unique_ptr<CompactionStrategy> strategy =
      CompactionStrategy::from_config(*config.compaction_style, *config.options);
  std::shared_ptr<const CompactionExecutor> executor = CompactionExecutor::from_config(config, cf, version_set);
  // The universal strategy never picks a plan; say so once rather than on every flush.
  if (config.compaction_style->universal() && !pool->refusal_reported.exchange(true)) {
    LOG_WARN("[BackgroundWorker] universal compaction is not supported: nothing will be compacted, and writes "
             "block once level 0 holds level0_stop_writes_trigger files; configure compaction_style Level");
  }
  const version::VersionPtr current = cf->current();
  const RunningFiles running = version_set->running_files(cf_id);
  std::optional<CompactionPlan> picked = strategy->pick_compaction(*current, running, cf_id, request.begin, request.end);
  // writes_settled is asked last, after the ordinary pick has found nothing and the request has
  // proved to be without bounds.
  if (!picked && !request.begin && !request.end && db->writes_settled(cf_id)) {
    picked = strategy->pick_quiet_compaction(*current, running, cf_id);
  }
  if (!picked) return;
  auto plan = std::make_shared<const CompactionPlan>(std::move(*picked));
  // Another thread may have registered a conflicting plan since the running files were read, so
  // registration has the final say. From here on the plan must reach a CompactionCommand, whose
  // release() ends the registration.
  if (!version_set->try_register_compaction(*plan)) return;
  LOG_INFO("[BackgroundWorker] compaction plan accepted cf={}", cf_id);
  enqueue(pool,
          std::make_unique<CompactionCommand>(pool, db, version_set, std::move(plan), std::move(executor),
                                              request.failed_attempts),
          Clock::now());
}

void schedule_request(const CompactionPoolPtr& pool, const std::shared_ptr<BackgroundDatabase>& db,
                      const CompactionRequest& request) {
  // Without failures the pick happens on the calling thread, before this returns. Otherwise only
  // the column family and the count are queued; no plan is registered during the wait, so no input
  // files are held back by it.
  if (request.failed_attempts == 0) {
    pick_and_queue_now(pool, db, request);
    return;
  }
  const std::chrono::milliseconds delay = retry_delay_for(*pool, request.failed_attempts);
  LOG_INFO("[BackgroundWorker] retrying compaction cf={} in {} ms (failed attempts: {})", request.cf_id,
           delay.count(), request.failed_attempts);
  enqueue(pool, std::make_unique<RetryCommand>(pool, db, request.cf_id, request.failed_attempts), Clock::now() + delay);
}

// Runs on a flush thread without the pool's mutex. The strong reference keeps the database alive
// until the memtables have been handled.
void FlushMemTableCommand::execute() const {
  const std::shared_ptr<BackgroundDatabase> database = db.lock();
  if (!database) return;
  if (graph) {
    if (Status flushed = database->flush_graph_memtables_to_sst(memtables); !flushed) {
      LOG_ERROR("Graph flush error: {}", flushed.error().debug());
    }
    return;
  }
  if (Status flushed = database->flush_memtables_batch(memtables); !flushed) {
    std::fputs(fmt::format("Flush error: {}\n", flushed.error().debug()).c_str(), stderr);
  }
}

// Holds the mutex except while a batch executes. The shutdown flag is looked at only when the
// queue is empty, which is why flushes queued before shutdown still run.
void flush_worker_loop(const std::shared_ptr<BackgroundWorker::FlushPool>& pool, const std::string& name) {
  LOG_DEBUG("[{}] flush worker thread started", name);
  std::unique_lock lock(pool->mutex);
  for (;;) {
    while (pool->queue.empty()) {
      if (pool->shutdown) {
        LOG_DEBUG("[{}] shutdown signal received, exiting", name);
        return;
      }
      pool->cv.wait(lock);
    }
    // The batch runs against the first task's database, and the pointers of the tasks merged into
    // it are dropped, so all tasks of one pool must belong to the same database.
    FlushMemTableCommand batch = std::move(pool->queue.front());
    pool->queue.pop_front();
    std::size_t merged = 0;
    // A graph group is flushed into its own graph SST: never batched with other memtables.
    while (!batch.graph && merged < kMaxMergedFlushTasks && !pool->queue.empty() && !pool->queue.front().graph) {
      // Appending in queue order keeps the memtables in hand-out order. Merging stops at a graph
      // task rather than reaching past it: with plain A and B, graph G and plain C queued, the
      // batches are A+B, then G, then C.
      FlushMemTableCommand& next = pool->queue.front();
      batch.memtables.insert(batch.memtables.end(), next.memtables.begin(), next.memtables.end());
      pool->queue.pop_front();
      ++merged;
    }
    if (merged > 0) {
      LOG_INFO("[{}] merged {} additional flush tasks into batch of {}", name, merged, batch.memtables.size());
    }
    // Released for the flush itself, so that schedule_flush and the other flush threads are not
    // held up by I/O.
    lock.unlock();
    LOG_DEBUG("[{}] executing flush task", name);
    batch.execute();
    // Drops the memtable references before the mutex is taken again; left to the end of the loop
    // body, they would be destroyed under it.
    batch = {};
    LOG_DEBUG("[{}] flush task complete", name);
    lock.lock();
  }
}

// Unlike the flush loop, this one checks for shutdown before looking at the queue, so commands
// still waiting are left for shutdown() to drop.
void compaction_worker_loop(const CompactionPoolPtr& pool, const std::string& name) {
  LOG_DEBUG("[{}] worker thread started", name);
  std::unique_lock lock(pool->mutex);
  for (;;) {
    if (pool->shutdown) {
      LOG_DEBUG("[{}] shutdown signal received, exiting", name);
      return;
    }
    const Clock::time_point now = Clock::now();
    // Moves every command that is due, earliest first, behind those already in the ready queue.
    while (!pool->delayed.empty() && pool->delayed.begin()->first <= now) {
      pool->ready.push_back(std::move(pool->delayed.begin()->second));
      pool->delayed.erase(pool->delayed.begin());
    }
    if (pool->ready.empty()) {
      if (pool->delayed.empty()) {
        pool->cv.wait(lock);
      } else {
        pool->cv.wait_until(lock, pool->delayed.begin()->first);
      }
      // A wake-up proves nothing by itself: it may be spurious, or another thread may have taken
      // the command. Starting over checks shutdown, due times and the ready queue again.
      continue;
    }
    std::unique_ptr<Command> command = std::move(pool->ready.front());
    pool->ready.pop_front();
    lock.unlock();
    LOG_DEBUG("[{}] executing task", name);
    command->execute();
    // Destroyed while the mutex is free, since the destructor may call finish_compaction and drop
    // the last references to the plan and executor.
    command.reset();
    LOG_DEBUG("[{}] task complete", name);
    lock.lock();
    if (pool->shutdown) {
      LOG_DEBUG("[{}] shutdown after task, exiting", name);
      return;
    }
  }
}

}  // namespace

// Creates the queues but no threads: work scheduled before start_with stays queued until then.
BackgroundWorker::BackgroundWorker(std::chrono::milliseconds retry_delay)
    : flush_pool_(std::make_shared<FlushPool>()), compaction_pool_(std::make_shared<CompactionPool>(retry_delay)) {}

BackgroundWorker::~BackgroundWorker() { shutdown(); }

// Counts of 0 are raised to 1, as a pool without threads would leave its queue unserved: 0 and 4
// start one flush thread and four compaction threads.
void BackgroundWorker::start_with(std::uint64_t flush_threads, std::uint64_t compaction_threads) {
  flush_threads = std::max<std::uint64_t>(flush_threads, 1);
  compaction_threads = std::max<std::uint64_t>(compaction_threads, 1);
  LOG_INFO("[BackgroundWorker] starting flush_threads={} compaction_threads={}", flush_threads, compaction_threads);
  std::lock_guard lock(threads_mutex_);
  for (std::uint64_t i = 0; i < flush_threads; ++i) {
    const std::string name = fmt::format("flush-{}", i);
    // The lambda captures the pool pointer and the name, not `this`, so a thread detached during
    // shutdown touches nothing of a destroyed BackgroundWorker.
    flush_threads_.push_back(start_named_thread(name, [pool = flush_pool_, name] { flush_worker_loop(pool, name); }));
  }
  for (std::uint64_t i = 0; i < compaction_threads; ++i) {
    const std::string name = fmt::format("compaction-{}", i);
    compaction_threads_.push_back(
        start_named_thread(name, [pool = compaction_pool_, name] { compaction_worker_loop(pool, name); }));
  }
}

void BackgroundWorker::schedule_flush(const std::shared_ptr<BackgroundDatabase>& db,
                                      std::vector<mem::MemTablePtr> memtables) {
  LOG_INFO("[BackgroundWorker] scheduling flush of {} immutable memtable(s)", memtables.size());
  // The first memtable decides for the whole vector, so a caller must not mix graph and other
  // memtables in one call. An empty vector counts as not graph.
  const bool graph = !memtables.empty() && db->is_graph_cf(memtables.front()->cf_id());
  {
    std::lock_guard lock(flush_pool_->mutex);
    flush_pool_->queue.push_back({std::move(memtables), db, graph});
  }
  flush_pool_->cv.notify_one();
}

// A request without failures is picked and registered on the calling thread; the compaction itself
// is left to the pool.
void BackgroundWorker::schedule_compaction(const std::shared_ptr<BackgroundDatabase>& db,
                                           const CompactionRequest& request) {
  schedule_request(compaction_pool_, db, request);
}

void BackgroundWorker::schedule_obsolete_file_deletion(std::weak_ptr<BackgroundDatabase> db) {
  enqueue(compaction_pool_, std::make_unique<DeleteObsoleteFilesCommand>(std::move(db)), Clock::now());
}

void BackgroundWorker::shutdown() {
  LOG_INFO("[BackgroundWorker] shutting down");
  {
    std::lock_guard lock(flush_pool_->mutex);
    // Set under the mutex because a worker checks the flag and begins its wait while holding it:
    // it either sees the flag or is already waiting when notify_all comes.
    flush_pool_->shutdown = true;
  }
  flush_pool_->cv.notify_all();
  {
    std::lock_guard lock(compaction_pool_->mutex);
    compaction_pool_->shutdown = true;
  }
  compaction_pool_->cv.notify_all();

  // The threads are moved out under the lock and joined after it is released. A later call finds
  // empty vectors and joins nothing, and a pool thread that enters shutdown() meanwhile is not
  // blocked by a join in progress.
  std::vector<std::thread> flush_threads;
  std::vector<std::thread> compaction_threads;
  {
    std::lock_guard lock(threads_mutex_);
    flush_threads.swap(flush_threads_);
    compaction_threads.swap(compaction_threads_);
  }
  for (std::thread& thread : flush_threads) join_unless_self(thread);
  for (std::thread& thread : compaction_threads) join_unless_self(thread);
  // Compactions still queued are not run; dropping them ends their registrations.
  std::deque<std::unique_ptr<Command>> dropped;
  std::multimap<Clock::time_point, std::unique_ptr<Command>> dropped_retries;
  {
    // Emptied after the joins, because a task that was still running when the flag was set may
    // have queued a follow-up. The swapped containers are declared outside this block, so the
    // commands are destroyed, and their plans released, with the mutex free.
    std::lock_guard lock(compaction_pool_->mutex);
    dropped.swap(compaction_pool_->ready);
    dropped_retries.swap(compaction_pool_->delayed);
  }
  LOG_INFO("[BackgroundWorker] shutdown complete");
}

}  // namespace zududor::engine::background
