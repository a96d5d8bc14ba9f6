/*
 * Checks CausalGraphManager against a real database in a temporary directory: numbered steps,
 * typed edges with a validity time, expiry, traversal and use from several threads. Tests write
 * through the manager and compare what its queries return, in several cases again after a restart,
 * which shows that the state kept while running and the state rebuilt from disk agree. Some tests
 * write to the database directly, to plant damaged or foreign entries. A valid_to of 0 means that
 * an edge is still open, and edge lists run from the newest valid_from to the oldest.
 */
#include "agent/causal/causal_graph_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "agent/agent_test_util.h"
#include "util/clock.h"
#include "util/coding.h"

namespace zududor::agent::causal {
namespace {

using testing::error_of;
using testing::must;

constexpr auto T = CausalEdgeType::Triggers;
constexpr auto I = CausalEdgeType::Informs;
constexpr auto B = CausalEdgeType::Branches;

// Eight bytes, highest first, so that keys built from numbers sort in numeric order. Expected keys
// and counters are spelled with it.
std::string be64(std::uint64_t v) {
  std::string out;
  coding::put_fixed64_be(out, v);
  return out;
}

// Gives each test its own database with one manager over it. The helpers unwrap results with must,
// which throws on an error, so test bodies can work with plain ids and lists.
class CausalGraphTest : public ::testing::Test {
 protected:
  void SetUp() override { open_manager(); }
  void open_manager() { graph_ = must(CausalGraphManager::open(db_.db(), 0, 1, 0, 1)); }
  void restart() {
    // The manager has to go first: reopen() insists that nobody else still holds the database.
    graph_.reset();
    db_.reopen();
    open_manager();
  }

  std::uint64_t step(std::string_view agent = "a") {
    return must(graph_->add_step(agent, StepType::Act, 0, "content", std::nullopt, ""));
  }
  void edge(std::uint64_t src, std::uint64_t dst, CausalEdgeType type, std::uint64_t from, std::uint64_t to,
            std::string_view props = "") {
    must(graph_->add_temporal_edge(src, dst, type, from, to, props));
  }
  // Reduces rows to the step at the other end: the destination for outgoing edges, the source for
  // incoming ones. The order of the rows is kept.
  static std::vector<std::uint64_t> peers(const std::vector<EdgeRow>& rows) {
    std::vector<std::uint64_t> out;
    for (const EdgeRow& r : rows) out.push_back(r.peer);
    return out;
  }
  // The ids a traversal returns, in the order visited. With `at`, only edges valid at that time
  // are followed; with `window`, only those that touch it.
  std::vector<std::uint64_t> reached(std::uint64_t start, TraverseDirection direction, std::uint64_t depth,
                                     std::optional<std::uint64_t> at = std::nullopt,
                                     std::optional<TimeWindow> window = std::nullopt) {
    std::vector<std::uint64_t> out;
    for (const CausalStep& s : must(graph_->traverse_internal(start, direction, depth, at, window))) {
      out.push_back(s.id);
    }
    return out;
  }

  // Declared before graph_, so the manager is destroyed before the database is closed.
  testing::TestDb db_;
  std::unique_ptr<CausalGraphManager> graph_;
};

using Ids = std::vector<std::uint64_t>;

TEST(CausalEdge, NamesAndStoredForm) {
  EXPECT_EQ(name_of(CausalEdgeType::Merges), "Merges");
  EXPECT_EQ(parse_edge_type("Informs"), CausalEdgeType::Informs);
  // Parsing is case-sensitive: edge types are capitalised, directions are lower case.
  EXPECT_EQ(parse_edge_type("informs"), std::nullopt);
  EXPECT_EQ(parse_traverse_direction("both"), TraverseDirection::Both);
  EXPECT_EQ(parse_traverse_direction("Forward"), std::nullopt);

  const std::string key = forward_edge_key(1, CausalEdgeType::Branches, 2, 5);
  // The key is source, type in four bytes, destination, then the inverted valid_from, 28 bytes in
  // all. Inverting makes a later start sort first: ~5 is greater than ~6, so a version from 6
  // precedes one from 5.
  EXPECT_EQ(key, be64(1) + std::string("\0\0\0\x02", 4) + be64(2) + be64(~std::uint64_t{5}));
  // A reverse key has the same layout with the two ends swapped.
  EXPECT_EQ(reverse_edge_key(1, CausalEdgeType::Branches, 2, 5), forward_edge_key(2, CausalEdgeType::Branches, 1, 5));
  const std::string value = encode_edge_value(0x0102, "props");
  // valid_to comes first as eight bytes, lowest first, so 0x0102 begins 02 01; the props fill the
  // rest without a length, giving 8 + 5 = 13 bytes.
  EXPECT_EQ(value, std::string("\x02\x01\0\0\0\0\0\0props", 13));
  const auto stored = decode_forward_edge(key, value);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->src, 1u);
  EXPECT_EQ(stored->dst, 2u);
  EXPECT_EQ(stored->edge_type, CausalEdgeType::Branches);
  EXPECT_EQ(stored->valid_from, 5u);
  EXPECT_EQ(stored->valid_to, 0x0102u);
  EXPECT_EQ(stored->props, "props");
  // Three inputs that must be refused: a key one byte short, a value too short to hold valid_to,
  // and a type number that names no edge type.
  EXPECT_FALSE(decode_forward_edge(key.substr(1), value));
  EXPECT_FALSE(decode_forward_edge(key, value.substr(0, 7)));
  EXPECT_FALSE(decode_forward_edge(forward_edge_key(1, static_cast<CausalEdgeType>(4), 2, 5), value));
}

TEST_F(CausalGraphTest, StepsAreNumberedStoredAndReadBack) {
  const std::uint64_t before = util::now_millis();
  // The quotes in the agent name and the NUL and 0xff bytes in the metadata must come through the
  // JSON record unchanged.
  EXPECT_EQ(must(graph_->add_step("agent \"x\"", StepType::Tool, 7, "the content", 42, std::string("\0\xff", 2))), 1u);
  const std::uint64_t after = util::now_millis();
  // The stored counter is the next id to hand out, not the last one used. The content lies under
  // the step's id in family 1, apart from the record in family 0.
  EXPECT_EQ(must(db_->get(0, "_causal/next_step_id")), be64(2));
  EXPECT_EQ(must(db_->get(1, be64(1))), "the content");

  const CausalStep got = must(graph_->get_step(1)).value();
  EXPECT_EQ(got.id, 1u);
  EXPECT_EQ(got.agent_id, "agent \"x\"");
  EXPECT_EQ(got.step_type, StepType::Tool);
  EXPECT_GE(got.timestamp, before);
  EXPECT_LE(got.timestamp, after);
  EXPECT_EQ(got.branch_id, 7u);
  EXPECT_EQ(got.embedding_id, 42u);
  EXPECT_EQ(got.metadata, std::string("\0\xff", 2));
  EXPECT_EQ(must(db_->get(0, be64(1))), to_json(got));
  // An unknown id is an empty optional, not an error; only a record that cannot be parsed, as
  // below, is one.
  EXPECT_EQ(must(graph_->get_step(2)), std::nullopt);

  // The planted record is eight characters long, so the missing field is reported at its closing
  // brace, column 8.
  must(db_->put(0, be64(5), R"({"id":5})"));
  EXPECT_EQ(error_of(graph_->get_step(5)),
            R"(Corruption("failed to deserialize CausalStep: missing field `agent_id` at line 1 column 8"))");
}

TEST_F(CausalGraphTest, AStoredCounterShorterThanEightBytesCountsAsAbsent) {
  must(db_->put(0, "_causal/next_step_id", std::string("\0\0\0\x09", 4)));
  // A new manager over the same database reads the counter afresh, so no restart is needed. The
  // four-byte value is ignored and numbering begins at 1; the full one below continues at 40.
  open_manager();
  EXPECT_EQ(step(), 1u);
  must(db_->put(0, "_causal/next_step_id", be64(40)));
  open_manager();
  EXPECT_EQ(step(), 40u);
}

TEST_F(CausalGraphTest, QueriesFilterByTypeTimeAndWindow) {
  // From step 1: to 2 over [10, 20), to 3 open from 15, to 4 (Informs) over [5, 10).
  edge(1, 2, T, 10, 20, "p12");
  edge(1, 3, T, 15, 0, "p13");
  edge(1, 4, I, 5, 10, "p14");
  edge(5, 2, T, 12, 0);

  // Ordered by start alone, across types: 15, 10, 5.
  EXPECT_EQ(graph_->outgoing_edges(1, std::nullopt),
            (std::vector<EdgeRow>{{3, T, "p13"}, {2, T, "p12"}, {4, I, "p14"}}));
  EXPECT_EQ(peers(graph_->outgoing_edges(1, I)), Ids{4});
  EXPECT_EQ(peers(graph_->outgoing_edges(1, B)), Ids{});
  EXPECT_EQ(peers(graph_->incoming_edges(2, std::nullopt)), (Ids{5, 1}));
  EXPECT_EQ(graph_->incoming_edges(3, std::nullopt), (std::vector<EdgeRow>{{1, T, "p13"}}));
  EXPECT_EQ(peers(graph_->outgoing_edges(99, std::nullopt)), Ids{});

  struct AtCase {
    std::uint64_t t;
    Ids expected;
  };
  // An edge counts from valid_from up to but not including valid_to. At 10 the edge to 4 has just
  // ended and the one to 2 has just begun; at 20 only the open edge to 3 is left.
  const AtCase at_cases[] = {
      {4, {}}, {5, {4}}, {9, {4}}, {10, {2}}, {15, {3, 2}}, {19, {3, 2}}, {20, {3}}, {1'000'000, {3}},
  };
  for (const AtCase& c : at_cases) EXPECT_EQ(peers(graph_->outgoing_edges_at(1, c.t, std::nullopt)), c.expected) << c.t;
  EXPECT_EQ(peers(graph_->outgoing_edges_at(1, 15, I)), Ids{});
  EXPECT_EQ(peers(graph_->incoming_edges_at(2, 12, std::nullopt)), (Ids{5, 1}));
  EXPECT_EQ(peers(graph_->incoming_edges_at(2, 20, T)), Ids{5});

  struct WindowCase {
    std::uint64_t start, end;
    Ids expected;
  };
  // Unlike a single time, a window also matches an edge that ends exactly at its start: 10..10
  // finds the edge to 4 over [5, 10), and 20..20 still finds the one to 2. From 21 on, only the
  // open edge remains.
  const WindowCase window_cases[] = {
      {0, 4, {}}, {0, 5, {4}}, {10, 10, {2, 4}}, {11, 14, {2}}, {20, 20, {3, 2}}, {21, 99, {3}},
  };
  for (const WindowCase& c : window_cases) {
    std::vector<std::uint64_t> got;
    for (const EdgeWindowRow& r : graph_->outgoing_edges_in_window(1, c.start, c.end, std::nullopt)) got.push_back(r.peer);
    EXPECT_EQ(got, c.expected) << c.start << ".." << c.end;
  }
  EXPECT_EQ(graph_->outgoing_edges_in_window(1, 0, 100, I), (std::vector<EdgeWindowRow>{{4, I, 5, 10, "p14"}}));
}

TEST_F(CausalGraphTest, ExpiryClosesTheNewestOpenVersion) {
  edge(1, 2, T, 10, 0, "old");
  edge(1, 2, T, 30, 0, "new");
  edge(1, 2, I, 20, 0, "other type");

  // Zero is the mark of an open edge, so expiring at 0 changes nothing that a query can see.
  must(graph_->expire_edge(1, 2, T, 0));
  EXPECT_EQ(peers(graph_->outgoing_edges_at(1, 1000, T)), (Ids{2, 2})) << "expire_at 0 leaves the version open";
  // Both versions are open, and only the later one, from 30, gets the end 40. The version from 10
  // is still open and alone answers for time 45.
  must(graph_->expire_edge(1, 2, T, 40));
  EXPECT_EQ(graph_->edge_history(1, 2, T),
            (std::vector<TemporalEdge>{{1, 2, T, 30, 40, "new"}, {1, 2, T, 10, 0, "old"}}));
  EXPECT_EQ(graph_->outgoing_edges_at(1, 45, T), (std::vector<EdgeRow>{{2, T, "old"}}));
  EXPECT_EQ(graph_->incoming_edges_at(2, 45, T), (std::vector<EdgeRow>{{1, T, "old"}}));
  EXPECT_EQ(peers(graph_->outgoing_edges(1, T)), (Ids{2, 2})) << "closed versions stay listed";
  // The version from 30 is closed by now, so the newest open one is that from 10, which ends at
  // 50.
  must(graph_->expire_edge(1, 2, T, 50));
  must(graph_->expire_edge(1, 2, T, 60));  // no open version left: nothing changes
  EXPECT_EQ(graph_->edge_history(1, 2, T),
            (std::vector<TemporalEdge>{{1, 2, T, 30, 40, "new"}, {1, 2, T, 10, 50, "old"}}));
  EXPECT_EQ(graph_->edge_history(1, 2, I), (std::vector<TemporalEdge>{{1, 2, I, 20, 0, "other type"}}));
  EXPECT_TRUE(graph_->edge_history(1, 2, B).empty());
  EXPECT_TRUE(graph_->edge_history(2, 1, T).empty());
}

TEST_F(CausalGraphTest, AddingTheSameVersionAgainReplacesIt) {
  edge(1, 2, T, 10, 0, "first");
  edge(1, 3, T, 10, 0, "sibling");
  // Ends, type and valid_from make up the key while valid_to and props do not, so this overwrites
  // the first version. It also keeps its place ahead of the sibling with the same start.
  edge(1, 2, T, 10, 30, "second");
  EXPECT_EQ(graph_->outgoing_edges(1, T), (std::vector<EdgeRow>{{2, T, "second"}, {3, T, "sibling"}}));
  EXPECT_EQ(graph_->incoming_edges(2, T), (std::vector<EdgeRow>{{1, T, "second"}}));
  restart();
  EXPECT_EQ(graph_->outgoing_edges(1, T), (std::vector<EdgeRow>{{2, T, "second"}, {3, T, "sibling"}}));
}

TEST_F(CausalGraphTest, StepsEdgesAndExpiriesSurviveARestart) {
  const std::uint64_t a = step();
  const std::uint64_t b = step();
  // Expiring the open version at 200 must not disturb the version that starts at 200.
  edge(a, b, T, 100, 0, "one");
  edge(a, b, T, 200, 500, "two");
  edge(b, 77, I, 300, 0, "to a step never added");
  // The version from 200 already has an end, so the newest open one is that from 100; it now ends
  // where the other begins.
  must(graph_->expire_edge(a, b, T, 200));
  const auto history = graph_->edge_history(a, b, T);
  const auto out_of_b = graph_->outgoing_edges(b, std::nullopt);
  const auto into_b = graph_->incoming_edges(b, std::nullopt);
  ASSERT_EQ(history, (std::vector<TemporalEdge>{{a, b, T, 200, 500, "two"}, {a, b, T, 100, 200, "one"}}));
  // Keys of the same family that are not edges are left alone by the rebuild.
  must(db_->put(0, std::string(28, 'x'), "not an edge at all"));
  // A forward entry alone is not enough for the rebuild to take up an edge: step 8 must show no
  // outgoing edges after the restart.
  must(db_->put(0, forward_edge_key(8, T, 9, 1), encode_edge_value(0, "no reverse twin")));

  restart();
  EXPECT_EQ(graph_->edge_history(a, b, T), history);
  EXPECT_EQ(graph_->outgoing_edges(b, std::nullopt), out_of_b);
  EXPECT_EQ(graph_->incoming_edges(b, std::nullopt), into_b);
  EXPECT_EQ(graph_->incoming_edges(77, I), (std::vector<EdgeRow>{{b, I, "to a step never added"}}));
  EXPECT_TRUE(graph_->outgoing_edges(8, std::nullopt).empty());
  EXPECT_EQ(must(graph_->get_step(b))->id, b);
  // Step 77 is within this depth too, but it has no record and so does not appear.
  EXPECT_EQ(reached(a, TraverseDirection::Forward, 5), (Ids{a, b}));
  EXPECT_EQ(step(), 3u);
  // The version reopened from disk is still the one an expiry closes.
  must(graph_->expire_edge(b, 77, I, 400));
  EXPECT_EQ(graph_->edge_history(b, 77, I), (std::vector<TemporalEdge>{{b, 77, I, 300, 400, "to a step never added"}}));
}

TEST_F(CausalGraphTest, FailedWritesLeaveTheIndexesUnchanged) {
  edge(1, 2, T, 10, 0, "p");
  // Reopening does not replay the database's own log, so both families are flushed before the
  // close; the restart below must still find the edge.
  must(db_->flush(0));
  must(db_->flush(1));
  db_->close();
  EXPECT_EQ(error_of(graph_->add_temporal_edge(1, 3, T, 10, 0, "")), R"(Other("database is closed"))");
  EXPECT_EQ(error_of(graph_->expire_edge(1, 2, T, 50)), R"(Other("database is closed"))");
  // Queries still answer while the database is closed, and they show neither the refused edge nor
  // the refused end: at 60 the edge from 10 is still open.
  EXPECT_EQ(graph_->edge_history(1, 2, T), (std::vector<TemporalEdge>{{1, 2, T, 10, 0, "p"}}));
  EXPECT_EQ(peers(graph_->incoming_edges_at(2, 60, T)), Ids{1});
  EXPECT_TRUE(graph_->incoming_edges(3, std::nullopt).empty());
  restart();
  EXPECT_EQ(graph_->edge_history(1, 2, T), (std::vector<TemporalEdge>{{1, 2, T, 10, 0, "p"}}));
  EXPECT_TRUE(graph_->incoming_edges(3, std::nullopt).empty());
}

TEST_F(CausalGraphTest, TraversalIsBreadthFirstAndVisitsEachStepOnce) {
  // Steps 1..5 exist; 6 has no record. 1 -> 2 -> 4, 1 -> 3 -> 4, 6 -> 5, 5 -> 1, 1 -> 6.
  for (int i = 0; i < 5; ++i) step();
  edge(1, 2, T, 10, 0);
  edge(1, 3, I, 20, 0);  // newer: visited before 2
  edge(2, 4, T, 10, 0);
  edge(3, 4, T, 10, 50);
  edge(1, 6, T, 5, 0);
  edge(6, 5, T, 5, 0);
  edge(5, 1, T, 5, 0);

  EXPECT_EQ(reached(1, TraverseDirection::Forward, 0), Ids{1});
  EXPECT_EQ(reached(6, TraverseDirection::Forward, 0), Ids{}) << "a start without a record";
  EXPECT_EQ(reached(6, TraverseDirection::Forward, 1), Ids{5}) << "its edges are still followed";
  // Neighbours are visited by edge start, newest first: 3 (20), 2 (10), then 6 (5), which is left
  // out for want of a record.
  EXPECT_EQ(reached(1, TraverseDirection::Forward, 1), (Ids{1, 3, 2}));
  EXPECT_EQ(reached(1, TraverseDirection::Forward, 10), (Ids{1, 3, 2, 4, 5}));
  EXPECT_EQ(reached(4, TraverseDirection::Backward, 10), (Ids{4, 2, 3, 1, 5})) << "equal times: in order added";
  EXPECT_EQ(reached(1, TraverseDirection::Both, 1), (Ids{1, 3, 2, 5})) << "outgoing before incoming";
  EXPECT_EQ(reached(4, TraverseDirection::Forward, 10, 60), Ids{4});
  EXPECT_EQ(reached(1, TraverseDirection::Forward, 10, 60), (Ids{1, 3, 2, 4, 5})) << "4 reached through 2";
  // At 15 the edge to 3, which starts at 20, is not yet valid, so 4 is reached through 2 and 5
  // through 6.
  EXPECT_EQ(reached(1, TraverseDirection::Forward, 10, 15), (Ids{1, 2, 4, 5}));
  // The edge from 3 to 4 ends at 50: a window from 51 misses it, one from 50 still touches it.
  EXPECT_EQ(reached(3, TraverseDirection::Forward, 10, std::nullopt, TimeWindow{51, 60}), Ids{3});
  EXPECT_EQ(reached(3, TraverseDirection::Forward, 10, std::nullopt, TimeWindow{50, 60}), (Ids{3, 4}));

  // An unreadable record fails the whole traversal, whereas a missing one is merely skipped.
  must(db_->put(0, be64(2), "garbage"));
  EXPECT_EQ(error_of(graph_->traverse_internal(1, TraverseDirection::Forward, 1, std::nullopt, std::nullopt)),
            R"(Corruption("failed to deserialize CausalStep: expected value at line 1 column 1"))");
}

TEST_F(CausalGraphTest, ConcurrentStepsKeepTheCounterAboveEveryIdAcrossARestart) {
  constexpr int kThreads = 8;
  constexpr int kSteps = 1000;
  // Sized before the threads start, and each thread appends only to its own list, so no lock is
  // needed.
  std::vector<std::vector<std::uint64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSteps; ++i) {
        auto id = graph_->add_step("agent", StepType::Think, 0, "", std::nullopt, "");
        EXPECT_TRUE(id) << id.error().debug();
        if (id) ids[t].push_back(*id);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::set<std::uint64_t> handed_out;
  for (const auto& list : ids) handed_out.insert(list.begin(), list.end());
  // 8000 distinct ids with 8000 as the highest mean that 1 to 8000 were handed out with no gap or
  // repeat.
  ASSERT_EQ(handed_out.size(), std::size_t{kThreads * kSteps});
  const std::uint64_t highest = *handed_out.rbegin();
  EXPECT_EQ(highest, std::uint64_t{kThreads * kSteps});

  restart();
  // Were counter writes to land out of order, a lower value could be stored last and an id would
  // be reused after the restart.
  EXPECT_EQ(must(db_->get(0, "_causal/next_step_id")), be64(highest + 1));
  EXPECT_EQ(must(graph_->get_step(highest))->id, highest);
  EXPECT_EQ(step(), highest + 1);
}

TEST_F(CausalGraphTest, ConcurrentEdgeWritesAndReadsAgree) {
  constexpr int kThreads = 4;
  constexpr int kEdges = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEdges; ++i) {
        // Every thread adds to the lists of steps 1 and 2 and closes what it added.
        const std::uint64_t from = static_cast<std::uint64_t>(t * kEdges + i + 1);
        // Starts run from 1 to 800 without repeats across the threads, so no add replaces
        // another's version.
        EXPECT_TRUE(graph_->add_temporal_edge(1, 2, T, from, 0, "p"));
        // This closes the newest open version, which may be another thread's. Each expiry follows
        // an add of its own thread, so one is always open to close, and after equal numbers of
        // both none is left open.
        EXPECT_TRUE(graph_->expire_edge(1, 2, T, 1'000'000));
        (void)graph_->outgoing_edges_at(1, from, T);
        (void)graph_->incoming_edges(2, std::nullopt);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  const auto history = graph_->edge_history(1, 2, T);
  ASSERT_EQ(history.size(), std::size_t{kThreads * kEdges});
  // The threads add their starts interleaved, yet the list must come out newest first.
  EXPECT_TRUE(std::is_sorted(history.begin(), history.end(),
                             [](const TemporalEdge& x, const TemporalEdge& y) { return x.valid_from > y.valid_from; }));
  for (const TemporalEdge& e : history) EXPECT_EQ(e.valid_to, 1'000'000u) << e.valid_from;
  // The end is exclusive, so at 999'999 every version is still valid.
  EXPECT_TRUE(graph_->outgoing_edges_at(1, 999'999, T).size() == history.size());
  EXPECT_EQ(graph_->incoming_edges(2, T).size(), history.size());
  restart();
  EXPECT_EQ(graph_->edge_history(1, 2, T), history);
}

}  // namespace
}  // namespace zududor::agent::causal
