// Readers against writers while flushes and compactions reshape the tree underneath them.
//
// Eight writers (six through write, two through apply_batch_no_wal) each commit batches
// n = 0, 1, ... that touch three column families. In every family a batch sets the writer's
// 20 keys "k00".."k19" to n, puts "d" = n when n is even and deletes it when odd, and adds
// the operand n to "m" (a put of n when n % 100 == 0), so "m" reads "n0,n0+1,...,n" with
// n0 = n - n % 100. Four readers scan one writer's keys of one family in one page and
// check, for the n the page shows: all 20 keys agree (whole batches), "d" matches n's
// parity, "m" is exactly the run up to n, n is at least the last batch the writer had
// completed before the scan began and below the batches it had started once the scan ended,
// and no reader ever sees a writer go back. Point gets after the scan must be at least as
// new. A thread flushes a random family every 20 ms; small memtables and a level-0 trigger
// of 3 keep compactions busy.
//
// A few seconds by default; ZUDUDOR_STRESS=1 runs ten minutes (ZUDUDOR_STRESS_SECONDS sets
// another length).
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include "db_test_util.h"

namespace zududor::db {
namespace {

using engine::wal::WriteBatch;
using testing::TempDir;

constexpr int kWriters = 8;
constexpr int kNoWalWriters = 2;
constexpr int kReaders = 4;
constexpr int kKeys = 20;
constexpr int kFamilies = 3;
constexpr std::int64_t kMergeRun = 100;

std::chrono::seconds run_length() {
  if (const char* seconds = std::getenv("ZUDUDOR_STRESS_SECONDS")) return std::chrono::seconds(std::atoll(seconds));
  if (std::getenv("ZUDUDOR_STRESS") != nullptr) return std::chrono::minutes(10);
  return std::chrono::seconds(3);
}

std::string key_of(int writer, std::string_view name) { return fmt::format("w{}/{}", writer, name); }
std::string k_name(int i) { return fmt::format("k{:02}", i); }

// "n0,n0+1,...,n": the value of "m" after batch n.
std::string merge_run(std::int64_t n) {
  std::string out;
  for (std::int64_t i = n - n % kMergeRun; i <= n; ++i) {
    if (!out.empty()) out += ',';
    out += std::to_string(i);
  }
  return out;
}

std::optional<std::int64_t> parse_n(std::string_view text) {
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

WriteBatch batch_of(int writer, std::int64_t n, const std::vector<std::uint32_t>& families) {
  WriteBatch batch;
  const std::string value = std::to_string(n);
  for (const std::uint32_t cf : families) {
    for (int i = 0; i < kKeys; ++i) batch.put_with_ttl(cf, key_of(writer, k_name(i)), value, 0);
    if (n % 2 == 0) {
      batch.put_with_ttl(cf, key_of(writer, "d"), value, 0);
    } else {
      batch.delete_(cf, key_of(writer, "d"));
    }
    if (n % kMergeRun == 0) {
      batch.put_with_ttl(cf, key_of(writer, "m"), value, 0);
    } else {
      batch.merge_with_ttl(cf, key_of(writer, "m"), value, 0);
    }
  }
  return batch;
}

// The first failure any thread meets; every thread stops once there is one.
class Failure {
 public:
  bool seen() const { return seen_.load(std::memory_order_acquire); }
  void report(std::string message) {
    std::lock_guard lock(mutex_);
    if (!seen_.exchange(true)) message_ = std::move(message);
  }
  std::string message() const {
    std::lock_guard lock(mutex_);
    return message_;
  }

 private:
  std::atomic<bool> seen_{false};
  mutable std::mutex mutex_;
  std::string message_;
};

struct WriterProgress {
  std::atomic<std::int64_t> started{0};    // batches handed to the database
  std::atomic<std::int64_t> completed{0};  // batches whose write returned
};

class ReadStress {
 public:
  ReadStress(DBImpl& db, std::vector<std::uint32_t> families, Failure& failure)
      : db_(db), families_(std::move(families)), failure_(failure) {}

  void write(int writer, const std::atomic<bool>& stop) {
    WriterProgress& progress = progress_[writer];
    for (std::int64_t n = 0; !stop.load(std::memory_order_relaxed) && !failure_.seen(); ++n) {
      WriteBatch batch = batch_of(writer, n, families_);
      progress.started.store(n + 1, std::memory_order_seq_cst);
      const Status status = writer < kNoWalWriters ? db_.apply_batch_no_wal(batch) : db_.write(std::move(batch));
      if (!status) return failure_.report(fmt::format("writer {} batch {}: {}", writer, n, status.error().to_string()));
      progress.completed.store(n + 1, std::memory_order_seq_cst);
    }
  }

  void read(std::uint64_t seed, const std::atomic<bool>& stop) {
    std::mt19937_64 rng(seed);
    std::vector<std::int64_t> last_seen(kWriters, -1);
    while (!stop.load(std::memory_order_relaxed) && !failure_.seen()) {
      const int writer = static_cast<int>(rng() % kWriters);
      const std::uint32_t cf = families_[rng() % families_.size()];
      if (auto error = check_writer(writer, cf, rng, last_seen[writer])) {
        return failure_.report(fmt::format("reader, writer {} cf {}: {}", writer, cf, *error));
      }
      checks_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  std::int64_t batches() const {
    std::int64_t total = 0;
    for (const WriterProgress& progress : progress_) total += progress.completed.load();
    return total;
  }
  std::int64_t checks() const { return checks_.load(); }

  // The state every writer must end in once all have stopped.
  std::optional<std::string> check_final() {
    std::mt19937_64 rng(1);
    for (int writer = 0; writer < kWriters; ++writer) {
      const std::int64_t completed = progress_[writer].completed.load();
      for (const std::uint32_t cf : families_) {
        std::int64_t seen = -1;
        if (auto error = check_writer(writer, cf, rng, seen)) return error;
        if (seen != completed - 1) {
          return fmt::format("writer {} cf {} ends at {}, not {}", writer, cf, seen, completed - 1);
        }
      }
    }
    return std::nullopt;
  }

 private:
  // One page scan and three point gets of a writer's keys; `last_seen` is this reader's
  // newest batch of the writer, raised as it reads.
  std::optional<std::string> check_writer(int writer, std::uint32_t cf, std::mt19937_64& rng, std::int64_t& last_seen) {
    const WriterProgress& progress = progress_[writer];
    const std::int64_t completed_before = progress.completed.load(std::memory_order_seq_cst);
    auto page = db_.scan(cf, fmt::format("w{}/", writer), "", 0);
    if (!page) return "scan: " + page.error().to_string();
    auto n = check_page(writer, page->entries);
    if (!n) return n.error();
    if (*n < completed_before - 1) {
      return fmt::format("scan shows batch {} after batch {} completed", *n, completed_before - 1);
    }
    if (*n < last_seen) return fmt::format("scan shows batch {} after batch {} was seen", *n, last_seen);
    last_seen = *n;

    const std::string k = key_of(writer, k_name(static_cast<int>(rng() % kKeys)));
    auto got = db_.get(cf, k);
    if (!got) return "get: " + got.error().to_string();
    const std::optional<std::int64_t> k_n = *got ? parse_n(**got) : std::nullopt;
    if (last_seen >= 0 && !k_n) {
      return fmt::format("get {} reads {} after batch {} was seen", k, got->value_or("nothing"), last_seen);
    }
    if (k_n) {
      if (*k_n < last_seen) return fmt::format("get {} reads batch {} after batch {} was seen", k, *k_n, last_seen);
      last_seen = *k_n;
    }

    auto merged = db_.get(cf, key_of(writer, "m"));
    if (!merged) return "get m: " + merged.error().to_string();
    if (last_seen >= 0 || merged->has_value()) {
      if (!*merged) return fmt::format("get m reads nothing after batch {} was seen", last_seen);
      const std::string& run = **merged;
      const std::optional<std::int64_t> m_n = parse_n(run.substr(run.rfind(',') + 1));
      if (!m_n || run != merge_run(*m_n)) return fmt::format("get m reads '{}'", run);
      if (*m_n < last_seen) return fmt::format("get m reads batch {} after batch {} was seen", *m_n, last_seen);
      last_seen = *m_n;
    }

    auto deleted = db_.get(cf, key_of(writer, "d"));
    if (!deleted) return "get d: " + deleted.error().to_string();
    if (*deleted) {
      const std::optional<std::int64_t> d_n = parse_n(**deleted);
      if (!d_n || *d_n % 2 != 0) return fmt::format("get d reads '{}'", **deleted);
      if (*d_n < last_seen) return fmt::format("get d reads batch {} after batch {} was seen", *d_n, last_seen);
      last_seen = *d_n;
    }
    const std::int64_t started_after = progress.started.load(std::memory_order_seq_cst);
    if (last_seen >= started_after) return fmt::format("batch {} read before it was written", last_seen);
    return std::nullopt;
  }

  // The batch a page of one writer's keys shows (-1: none yet), or what is wrong with it.
  static std::expected<std::int64_t, std::string> check_page(
      int writer, const std::vector<std::pair<std::string, std::string>>& entries) {
    const auto bad = [](std::string message) { return std::unexpected(std::move(message)); };
    if (entries.empty()) return -1;
    std::map<std::string, std::string> found(entries.begin(), entries.end());
    std::optional<std::int64_t> n;
    for (int i = 0; i < kKeys; ++i) {
      const auto it = found.find(key_of(writer, k_name(i)));
      if (it == found.end()) return bad(fmt::format("{} pairs, no {}", entries.size(), k_name(i)));
      const std::optional<std::int64_t> value = parse_n(it->second);
      if (!value) return bad(fmt::format("{} reads '{}'", k_name(i), it->second));
      if (n && *n != *value) return bad(fmt::format("torn batch: {} reads {}, others {}", k_name(i), *value, *n));
      n = value;
      found.erase(it);
    }
    const auto d = found.find(key_of(writer, "d"));
    if (*n % 2 == 0) {
      if (d == found.end()) return bad(fmt::format("d missing at even batch {}", *n));
      if (d->second != std::to_string(*n)) return bad(fmt::format("d reads '{}' at batch {}", d->second, *n));
    } else if (d != found.end()) {
      return bad(fmt::format("d reads '{}' though odd batch {} deleted it", d->second, *n));
    }
    if (d != found.end()) found.erase(d);
    const auto m = found.find(key_of(writer, "m"));
    if (m == found.end()) return bad(fmt::format("m missing at batch {}", *n));
    if (m->second != merge_run(*n)) return bad(fmt::format("m reads '{}' at batch {}", m->second, *n));
    found.erase(m);
    if (!found.empty()) return bad(fmt::format("unexpected key {}", found.begin()->first));
    return *n;
  }

  DBImpl& db_;
  const std::vector<std::uint32_t> families_;
  Failure& failure_;
  WriterProgress progress_[kWriters];
  std::atomic<std::int64_t> checks_{0};  // pages and their gets checked
};

TEST(DbReadStressTest, ReadsStayWholeAndCurrentWhileFlushesAndCompactionsRun) {
  TempDir dir;
  util::OpenOptions options = testing::small_options(256 << 10);
  options.level0_file_num_compaction_trigger = 3;
  const auto append = std::make_shared<testing::AppendOperator>();
  engine::version::MergeOperatorMap operators;
  for (int f = 0; f < kFamilies; ++f) operators.emplace(fmt::format("stress{}", f), append);
  auto opened = DBImpl::open_internal(dir.path(), operators, options);
  ASSERT_TRUE(opened) << opened.error().to_string();
  std::shared_ptr<DBImpl> db = *opened;
  std::vector<std::uint32_t> families;
  for (int f = 0; f < kFamilies; ++f) {
    auto cf = db->create_column_family(fmt::format("stress{}", f), append);
    ASSERT_TRUE(cf) << cf.error().to_string();
    families.push_back((*cf)->id());
  }
  const std::uint64_t seed = std::random_device{}();
  const auto length = run_length();
  std::cout << "seed " << seed << ", " << length.count() << " s\n";

  Failure failure;
  ReadStress stress(*db, families, failure);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) threads.emplace_back([&, w] { stress.write(w, stop); });
  for (int r = 0; r < kReaders; ++r) threads.emplace_back([&, r] { stress.read(seed + r, stop); });
  threads.emplace_back([&] {
    std::mt19937_64 rng(seed ^ 0xF1u);
    while (!stop.load() && !failure.seen()) {
      if (Status flushed = db->flush(families[rng() % families.size()]); !flushed) {
        return failure.report("flush: " + flushed.error().to_string());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // pacing, not synchronisation
    }
  });
  const auto until = std::chrono::steady_clock::now() + length;
  while (std::chrono::steady_clock::now() < until && !failure.seen()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop.store(true);
  for (auto& thread : threads) thread.join();
  ASSERT_FALSE(failure.seen()) << failure.message() << " (seed " << seed << ")";
  std::cout << stress.batches() << " batches written, " << stress.checks() << " reads checked\n";
  EXPECT_GT(stress.checks(), 0);
  const std::optional<std::string> final_state = stress.check_final();
  EXPECT_FALSE(final_state) << *final_state;
  db->close();
}

}  // namespace
}  // namespace zududor::db
