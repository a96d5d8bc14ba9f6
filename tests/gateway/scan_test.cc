// Cross-shard scan: the composite cursor's bytes, merging and cutting pages, failures, and
// listings that stay exact while shards change.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>

#include "gateway/gateway_fixture.h"
#include "network/gateway_service/composite_cursor.h"
#include "network/service/kv_limits.h"

namespace zududor::network::gateway_service::testing {
namespace {

using metadata::ShardStatus;

TEST(CompositeCursorBytes, EncodesTheExample) {
  CompositeCursor cursor;
  cursor.cf = 1;
  cursor.prefix = "ab";
  cursor.shard_cursors[3] = "abc";
  cursor.exhausted.insert(2);
  // The byte 0x01 marks a composite cursor and JSON follows. Keys are written as arrays of byte
  // values, since they may hold bytes that are not valid text, while shard ids are strings because
  // JSON member names must be.
  const std::string expected = std::string("\x01") + R"({"cf":1,"prefix":[97,98],"shard_cursors":{"3":[97,98,99]},"exhausted":[2]})";
  EXPECT_EQ(cursor.encode(), expected);
  EXPECT_EQ(CompositeCursor::decode(expected), cursor);

  // Members in any order, unknown members, the array form.
  EXPECT_EQ(CompositeCursor::decode(std::string("\x01") +
                                    R"({"exhausted":[2],"x":{"y":1},"shard_cursors":{"3":[97,98,99]},"prefix":[97,98],"cf":1})"),
            cursor);
  // In the array form the position gives the meaning: family, prefix, shard positions, exhausted
  // shards.
  EXPECT_EQ(CompositeCursor::decode(std::string("\x01") + R"([1,[97,98],{"3":[97,98,99]},[2]])"), cursor);
}

TEST(CompositeCursorBytes, RefusesWhatItCannotRead) {
  // Without the leading marker byte the text is no composite cursor at all and gets the fixed
  // message. The cases below do have the marker, so their messages say what is wrong with the JSON
  // and where.
  EXPECT_EQ(CompositeCursor::decode("abc").error().error_message(), "invalid composite cursor");
  // Columns count from the first character of the JSON, leaving out the marker byte. In
  // {"cf":1,"cf":2 the repeated name ends with its closing quote at column 12, which is where the
  // duplicate is reported.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{", "corrupt composite cursor: EOF while parsing an object at line 1 column 1"},
      {R"({"cf":1,"prefix":[],"shard_cursors":{}})", "corrupt composite cursor: missing field `exhausted` at line 1 column 39"},
      {R"({"cf":1,"cf":2,"prefix":[],"shard_cursors":{},"exhausted":[]})",
       "corrupt composite cursor: duplicate field `cf` at line 1 column 12"},
      {R"({"cf":-1,"prefix":[],"shard_cursors":{},"exhausted":[]})",
       "corrupt composite cursor: invalid value: integer `-1`, expected u32 at line 1 column 8"},
      {R"({"cf":1,"prefix":[256],"shard_cursors":{},"exhausted":[]})",
       "corrupt composite cursor: invalid value: integer `256`, expected u8 at line 1 column 21"},
      {R"({"cf":1,"prefix":[],"shard_cursors":{"x":[1]},"exhausted":[]})",
       "corrupt composite cursor: invalid value: string \"x\", expected a shard id (u64) at line 1 column 41"},
  };
  for (const auto& [json, message] : cases) {
    auto decoded = CompositeCursor::decode(std::string("\x01") + json);
    ASSERT_FALSE(decoded.has_value()) << json;
    EXPECT_EQ(decoded.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(decoded.error().error_message(), message) << json;
  }
}

TEST(CompositeCursorBytes, EncodedSizeIsTheLengthOfTheEncoding) {
  const auto cursor = [](std::uint32_t cf, std::string prefix, std::map<std::uint64_t, std::string> positions,
                         std::set<std::uint64_t> exhausted) {
    CompositeCursor c;
    c.cf = cf;
    c.prefix = std::move(prefix);
    c.shard_cursors = std::move(positions);
    c.exhausted = std::move(exhausted);
    return c;
  };
  // The values 0 to 255 print with one, two or three digits, so a size that counts a fixed width
  // per byte would come out wrong.
  const std::string every_byte = [] {
    std::string bytes;
    for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
    return bytes;
  }();
  // The cases sit where the length changes: empty collections, which have no commas; the widest
  // ids, UINT32_MAX and UINT64_MAX; and numbers on both sides of a new digit, such as shards 9 and
  // 10 or the bytes 99 and 100 in "\x63\x64".
  for (const CompositeCursor& c : {
           cursor(0, "", {}, {}),
           cursor(1, "ab", {{3, "abc"}}, {2}),
           cursor(UINT32_MAX, every_byte, {{0, ""}, {9, every_byte}, {10, std::string(1, '\0')}},
                  {1, 99, UINT64_MAX}),
           cursor(7, "", {{UINT64_MAX, "z"}, {12, "\xff\x0a\x63\x64"}}, {}),
       }) {
    EXPECT_EQ(c.encoded_size(), c.encode().size()) << c.encode();
  }
}

// Reads listings through the gateway as a client would. page() makes one scan call, and list_all()
// feeds each next_cursor into the next call until has_more is false. The tests place keys straight
// into the fake nodes, under the shard the catalogue gives them, so a test that changes the shards
// halfway has to move the stored keys itself.
class Scan : public GatewayFixture {
 protected:
  ScanResponse page(std::string cursor, std::uint32_t limit, std::string prefix = "") {
    ScanRequest request;
    request.set_cf(kUsersCf);
    request.set_prefix(std::move(prefix));
    request.set_cursor(std::move(cursor));
    request.set_limit(limit);
    auto ctx = context();
    auto result = gateway_->scan(ctx, request);
    EXPECT_TRUE(result.has_value()) << result.error().error_message();
    // A failed scan is recorded as a test failure and becomes an empty response. Its has_more is
    // false, so list_all stops instead of asking again.
    return result.value_or(ScanResponse());
  }
  static std::vector<std::string> keys(const ScanResponse& response) {
    std::vector<std::string> out;
    for (const auto& e : response.entries()) out.push_back(e.key());
    return out;
  }
  // Every key of a paged listing, in order, with the pages' `partial_failure` flags.
  std::vector<std::string> list_all(std::uint32_t limit, std::string cursor = "", int max_pages = 1000) {
    std::vector<std::string> out;
    // The cap turns a cursor that does not advance into a reported failure rather than an endless
    // loop.
    for (int pages = 0; pages < max_pages; ++pages) {
      ScanResponse r = page(cursor, limit);
      for (auto& k : keys(r)) out.push_back(k);
      if (!r.has_more()) {
        EXPECT_TRUE(r.next_cursor().empty());
        return out;
      }
      cursor = r.next_cursor();
    }
    ADD_FAILURE() << "listing did not end";
    return out;
  }
  // Two nodes; shards ""-g (node 1), g-p (node 2), p-"" (node 1).
  void three_shards() {
    add_node(1);
    add_node(2);
    add_shard(10, "", "g", 1);
    add_shard(11, "g", "p", 2);
    add_shard(12, "p", "", 1);
  }
  void store(std::uint64_t shard, const std::vector<std::string>& ks) {
    // node() takes the position in which a node was added, not its id: node(0) is node 1 with
    // shards 10 and 12, node(1) is node 2 with shard 11. This has to agree with three_shards.
    FakeNode& n = shard == 11 ? node(1) : node(0);
    for (const auto& k : ks) n.store(shard, kUsersCf, k, "v" + k);
  }
};

TEST_F(Scan, MergeCutAndExhaustedFollowTheCursor) {
  add_node(1);
  add_node(2);
  add_shard(10, "", "m", 1);
  add_shard(11, "m", "", 2);
  node(0).store(10, kUsersCf, "a", "1");
  node(0).store(10, kUsersCf, "c", "2");
  node(1).store(11, kUsersCf, "n", "3");
  node(1).store(11, kUsersCf, "p", "4");

  // The shards offer a, c and n, p. Merged they are a, c, n, p, and the limit of 3 cuts off "p".
  ScanResponse first = page("", 3);
  EXPECT_EQ(keys(first), (std::vector<std::string>{"a", "c", "n"}));
  EXPECT_TRUE(first.has_more());
  EXPECT_FALSE(first.partial_failure());
  auto cursor = CompositeCursor::decode(first.next_cursor());
  ASSERT_TRUE(cursor.has_value());
  EXPECT_EQ(cursor->cf, kUsersCf);
  // A shard's position is the last key delivered from it. Shard 11 stands at "n", so "p", which
  // was cut off, comes on the next page instead of being lost.
  EXPECT_EQ(cursor->shard_cursors, (std::map<std::uint64_t, std::string>{{10, "c"}, {11, "n"}}));
  // Shard 10 has delivered both its keys and has no more, so it is exhausted. Shard 11 still owes
  // "p" and must not be in the set.
  EXPECT_EQ(cursor->exhausted, (std::set<std::uint64_t>{10}));

  ScanResponse second = page(first.next_cursor(), 3);
  EXPECT_EQ(keys(second), (std::vector<std::string>{"p"}));
  EXPECT_FALSE(second.has_more());
  EXPECT_TRUE(second.next_cursor().empty());
  EXPECT_EQ(node(0).count("scan"), 1u) << "an exhausted shard is not asked again";
}

TEST_F(Scan, PagedListingsReturnEveryKeyOnceInOrder) {
  three_shards();
  std::vector<std::string> all;
  // "g" and "p" are also the start keys of shards 11 and 12. A start key belongs to the shard it
  // opens, so these two show a key lost or doubled at a boundary.
  for (const std::string k : {"a", "b", "c", "f", "g", "h", "k", "o", "p", "q", "x", "zz"}) all.push_back(k);
  store(10, {"a", "b", "c", "f"});
  store(11, {"g", "h", "k", "o"});
  store(12, {"p", "q", "x", "zz"});
  // The different limits put the page cuts at different places. At 5, for example, a full first
  // page is a, b, c, f, g and ends on the first key of shard 11.
  for (std::uint32_t limit = 1; limit <= 7; ++limit) EXPECT_EQ(list_all(limit), all) << "limit " << limit;

  ScanResponse one = page("", 1);
  EXPECT_EQ(keys(one), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(one.has_more());
}

TEST_F(Scan, TheEmptyKeyIsDeliveredOnce) {
  three_shards();
  // A scan with an empty cursor starts at the beginning, so a position that merely repeats the key
  // "" cannot be told from not having started. The shard's place after it must be kept in another
  // way, or "" would be delivered again.
  store(10, {"", "a", "b"});
  store(11, {"g"});
  for (std::uint32_t limit = 1; limit <= 4; ++limit) {
    // Four keys need far fewer than twenty pages, so a listing stuck on the empty key soon hits
    // the cap and fails.
    EXPECT_EQ(list_all(limit, "", 20), (std::vector<std::string>{"", "a", "b", "g"})) << "limit " << limit;
  }
  // Alone in its page (its value fills one), the empty key is not read again, and "\0", the
  // key right after it, is not missed.
  node(0).store(10, kUsersCf, "", std::string(3 << 20, 'v'));
  // The explicit length is needed: a plain "\0" literal would convert to the empty string and
  // overwrite the entry stored above.
  node(0).store(10, kUsersCf, std::string(1, '\0'), "zero");
  for (std::uint32_t limit = 1; limit <= 4; ++limit) {
    EXPECT_EQ(list_all(limit, "", 20), (std::vector<std::string>{"", std::string(1, '\0'), "a", "b", "g"}))
        << "limit " << limit;
  }
}

// A one-shard family's node cannot give a cursor after the empty key: the gateway's own does.
TEST_F(Scan, AOneShardFamilyGoesOnAfterTheEmptyKey) {
  add_node(1);
  add_shard(10, "", "", 1);
  node(0).store(10, kUsersCf, "", "");
  // The page is full with its single entry, and that entry is also the last. The listing has to
  // end there without delivering "" a second time.
  EXPECT_EQ(list_all(1), (std::vector<std::string>{""}));
  node(0).store(10, kUsersCf, "", std::string(3 << 20, 'v'));
  node(0).store(10, kUsersCf, std::string(1, '\0'), "zero");
  node(0).store(10, kUsersCf, "a", "");
  for (std::uint32_t limit = 1; limit <= 3; ++limit) {
    EXPECT_EQ(list_all(limit), (std::vector<std::string>{"", std::string(1, '\0'), "a"})) << "limit " << limit;
  }
}

// Values of every allowed size over three shards: each page fits a client with default gRPC
// settings (4 MiB), more than one entry only within the page budget, and the pages list every
// key once, in order, although the nodes too cut their pages by bytes.
TEST_F(Scan, PagesOfMixedSizesListEveryKeyOnceInOrder) {
  three_shards();
  const std::size_t sizes[] = {10, 1'200'000, 30, 2'900'000, service::kMaxValueBytes, 100, 900'000, 2'100'000};
  std::map<std::string, std::string> all;
  for (const auto& [shard, first] : std::vector<std::pair<std::uint64_t, char>>{{10, 'a'}, {11, 'h'}, {12, 'q'}}) {
    // The factor shard - 9 is 1, 2 or 3. Shard 10 takes the sizes in order, shard 11 those at 0,
    // 2, 4, 6 twice over, and shard 12 those at 0, 3, 6, 1, 4, 7, 2, 5. Large values thus meet
    // small ones from other shards in the merge.
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      const std::string key = fmt::format("{}{}", first, i);
      // Each shard in its own order of sizes: a node's page may end before a large value of
      // its own while another shard's next values are small.
      const std::string value(sizes[(i * (shard - 9)) % std::size(sizes)], static_cast<char>('A' + i));
      (shard == 11 ? node(1) : node(0)).store(shard, kUsersCf, key, value);
      all[key] = value;
    }
  }
  // Zero stands for the default of 100 and 10000 is far above the 24 keys stored, so in both runs
  // the pages are cut by bytes alone. With 3, either bound can end a page.
  for (const std::uint32_t limit : {0u, 3u, 10000u}) {
    SCOPED_TRACE(fmt::format("limit {}", limit));
    std::map<std::string, std::string> listed;
    std::string last;
    std::string cursor;
    for (int pages = 0; pages < 100; ++pages) {
      ScanResponse r = page(cursor, limit);
      EXPECT_LE(r.entries_size(), limit == 0 ? 100 : limit);
      // 4194304 bytes is gRPC's default limit for a received message; a larger page would fail in
      // a client that has not raised it.
      EXPECT_LE(r.ByteSizeLong(), 4194304u);
      // A value too large for the page budget has to travel alone, or the listing could not get
      // past it. As soon as a page holds two entries, the budget applies.
      EXPECT_TRUE(r.entries_size() == 1 || r.ByteSizeLong() <= service::kScanPageBytes) << r.ByteSizeLong();
      for (const ScanEntry& entry : r.entries()) {
        // Strictly greater, across page boundaries too. It holds for the first key as well,
        // because last starts empty and no key stored here is empty.
        EXPECT_LT(last, entry.key()) << "out of order or repeated";
        last = entry.key();
        listed[entry.key()] = entry.value();
      }
      if (!r.has_more()) break;
      ASSERT_GT(r.entries_size(), 0) << "a page that does not move on";
      cursor = r.next_cursor();
    }
    // Compares inside EXPECT_TRUE so that a failure prints two counts and not many megabytes of
    // values.
    EXPECT_TRUE(listed == all) << listed.size() << " listed of " << all.size();
  }
}

TEST_F(Scan, LimitZeroMeansPagesOfAHundred) {
  three_shards();
  // The keys all lie in shard 11, so it fills the page of 100 alone and leaves 50 for the second.
  // The zero padding makes the byte order equal to the numeric order.
  for (int i = 0; i < 150; ++i) node(1).store(11, kUsersCf, fmt::format("h{:03}", i), "v");
  ScanResponse first = page("", 0);
  EXPECT_EQ(first.entries_size(), 100);
  EXPECT_TRUE(first.has_more());
  ScanResponse second = page(first.next_cursor(), 0);
  EXPECT_EQ(second.entries_size(), 50);
  EXPECT_FALSE(second.has_more());
}

TEST_F(Scan, EqualKeysFromTwoShardsBothAppearEarlierShardFirst) {
  add_node(1);
  add_node(2);
  add_shard(10, "", "m", 1);
  add_shard(11, "m", "", 2);
  node(0).store(10, kUsersCf, "k", "first");
  // "k" lies outside shard 11, which starts at "m", and is put there directly to force a tie. The
  // merge drops neither copy and orders the two by their shards' place in the key space.
  node(1).store(11, kUsersCf, "k", "second");
  ScanResponse r = page("", 10);
  ASSERT_EQ(r.entries_size(), 2);
  EXPECT_EQ(r.entries(0).value(), "first");
  EXPECT_EQ(r.entries(1).value(), "second");
}

TEST_F(Scan, AFailedShardMakesThePagePartialAndIsAskedAgain) {
  three_shards();
  store(10, {"a", "b"});
  store(11, {"h", "i"});
  store(12, {"q", "r"});
  // Atomic because the script reads it while a request is being served, and the test thread clears
  // it between the pages.
  std::atomic<bool> down{true};
  node(1).set_script([&](const Received&) -> std::optional<grpc::Status> {
    if (down) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "node down");
    return std::nullopt;
  });
  logging::set_filter(logging::LevelFilter(logging::Level::Info));
  ::testing::internal::CaptureStderr();
  ScanResponse first = page("", 10);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Shard 12's keys are delivered although shard 11, which comes before it, is missing. After a
  // partial page the order therefore holds within a page but not across pages: "h" and "i" arrive
  // after "r".
  EXPECT_EQ(keys(first), (std::vector<std::string>{"a", "b", "q", "r"}));
  EXPECT_TRUE(first.partial_failure());
  EXPECT_TRUE(first.has_more());
  EXPECT_NE(log.find("[Gateway] scan: shard 11 failed: status: Unavailable, message: \"node down\", details: [], metadata: {}, "
                     "returning partial results"),
            std::string::npos)
      << log;

  down = false;
  // Shards 10 and 12 were exhausted by the first page, so this one holds just the keys that were
  // missed, and the listing ends.
  ScanResponse second = page(first.next_cursor(), 10);
  EXPECT_EQ(keys(second), (std::vector<std::string>{"h", "i"}));
  EXPECT_FALSE(second.partial_failure());
  EXPECT_FALSE(second.has_more());
  EXPECT_EQ(node(1).received().back().detail, "") << "the failed shard starts again from its old position";
}

TEST_F(Scan, EveryShardFailingGivesAnEmptyPartialPage) {
  three_shards();
  // The two nodes host the three shards between them, so no shard can answer.
  for (std::size_t i = 0; i < 2; ++i) {
    node(i).set_script([](const Received&) { return std::optional(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down")); });
  }
  ScanResponse r = page("", 5);
  EXPECT_EQ(r.entries_size(), 0);
  EXPECT_TRUE(r.partial_failure());
  // Keeps a client from taking the empty page for the end of the listing. Since no shard has
  // moved, the cursor holds no positions and the next call starts over.
  EXPECT_TRUE(r.has_more());
  auto cursor = CompositeCursor::decode(r.next_cursor());
  ASSERT_TRUE(cursor.has_value());
  EXPECT_TRUE(cursor->shard_cursors.empty());
  EXPECT_TRUE(cursor->exhausted.empty());
}

TEST_F(Scan, ACursorWithEveryShardExhaustedAsksNoNode) {
  three_shards();
  // Built by hand, because a listing that ends returns an empty next_cursor and not one with its
  // shards exhausted.
  CompositeCursor done;
  done.cf = kUsersCf;
  done.exhausted = {10, 11, 12};
  ScanResponse r = page(done.encode(), 5);
  EXPECT_EQ(r.entries_size(), 0);
  EXPECT_FALSE(r.has_more());
  EXPECT_TRUE(r.next_cursor().empty());
  EXPECT_EQ(node(0).received().size() + node(1).received().size(), 0u);
}

TEST_F(Scan, OneShardIsForwardedAndItsFailureIsInternal) {
  add_node(1);
  add_shard(10, "", "", 1);
  node(0).store(10, kUsersCf, "a", "1");
  node(0).store(10, kUsersCf, "b", "2");
  ScanResponse r = page("", 1);
  EXPECT_EQ(keys(r), (std::vector<std::string>{"a"}));
  EXPECT_EQ(r.next_cursor(), "a") << "the node's own cursor, a plain key";
  EXPECT_TRUE(r.has_more());

  // With several shards a failure like this gives a partial page. A lone shard has nothing else to
  // show, so the call fails: the code becomes INTERNAL and the node's own status is kept inside
  // the text.
  node(0).set_script([](const Received&) { return std::optional(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone")); });
  ScanRequest request;
  request.set_cf(kUsersCf);
  auto ctx = context();
  auto failed = gateway_->scan(ctx, request);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(failed.error().error_message(),
            "shard 10 scan: status: Unavailable, message: \"gone\", details: [], metadata: {}");
}

// A one-shard family's scan is a read: it goes again when the shard's leader moved under it,
// following the refusal's hint, and any other failure is the answer at once.
TEST_F(Scan, AOneShardScanGoesAgainAfterALeaderChange) {
  struct Case {
    std::string name;
    std::function<std::optional<grpc::Status>(int call)> leader_answers;
    std::string value_or_error;  // the value of "k" served, or the failure's text
    std::size_t leader_scans;
    std::vector<long> pauses;
  };
  // First case: node 1 refuses call 0 and serves call 1, so it sees two scans with one pause of
  // 50. Second: node 1 keeps refusing, and the hint takes the retry to node 2 although the
  // catalogue still names node 1 as leader. Third: the text is not one that allows another try, so
  // there is one scan and no pause.
  const Case cases[] = {
      {"leadership lost once",
       [](int call) { return call == 0 ? std::optional(grpc::Status(grpc::StatusCode::INTERNAL, "Other: leadership lost"))
                                       : std::nullopt; },
       "from 1", 2, {50}},
      {"not leader, naming node 2",
       [](int) { return std::optional(grpc::Status(grpc::StatusCode::INTERNAL, "Other: not leader, hint: raft-2:7000")); },
       "from 2", 1, {50}},
      {"a failure of another kind",
       [](int) { return std::optional(grpc::Status(grpc::StatusCode::INTERNAL, "disk failure")); },
       "shard 10 scan: status: Internal, message: \"disk failure\", details: [], metadata: {}", 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Nodes, gateway and recorded pauses are renewed for each case, so the counts and sleeps
    // checked below belong to that case alone.
    nodes_.clear();
    for (std::uint64_t id : {1, 2}) {
      // Both nodes hold "k" for the same shard but with their own id in the value, so the value
      // read tells which of them answered.
      add_node(id).store(10, kUsersCf, "k", fmt::format("from {}", id));
      // The hint names a node by its raft address, which differs from the address clients are
      // served on. The catalogue entry lets the gateway turn raft-2:7000 into node 2.
      state_.nodes.at(id).raft_addr = fmt::format("raft-{}:7000", id);
    }
    add_shard(10, "", "", 1);
    gateway_ = make_gateway();
    sleeps_.clear();
    std::atomic<int> calls{0};
    node(0).set_script([&](const Received&) { return c.leader_answers(calls++); });

    ScanRequest request;
    request.set_cf(kUsersCf);
    auto ctx = context();
    const auto result = gateway_->scan(ctx, request);
    if (result.has_value()) {
      ASSERT_EQ(result->entries_size(), 1);
      EXPECT_EQ(result->entries(0).value(), c.value_or_error);
      EXPECT_FALSE(result->has_more());
    } else {
      EXPECT_EQ(result.error().error_code(), grpc::StatusCode::INTERNAL);
      EXPECT_EQ(result.error().error_message(), c.value_or_error);
    }
    EXPECT_EQ(node(0).count("scan"), c.leader_scans);
    EXPECT_EQ(sleeps(), c.pauses);
  }
}

// The family's only shard splits while it is scanned: the node refuses the old placement, and
// the retry, aimed by the new catalogue, reaches the shard's first half only. The page lists
// both halves, never the first half as if it were the whole family.
TEST_F(Scan, AOneShardFamilySplitUnderAScanListsBothHalves) {
  FakeNode& first = add_node(1);
  FakeNode& second = add_node(2);
  add_shard(10, "", "", 1);
  first.set_epoch(10, 1);
  first.store(10, kUsersCf, "a", "");
  first.store(10, kUsersCf, "x", "");
  std::atomic<bool> split{false};
  first.set_script([&](const Received&) -> std::optional<grpc::Status> {
    // The split happens once, inside the first scan and before the node checks its epoch. That
    // request carries epoch 1, meets a node now at 2 and is refused; the retry finds the new
    // catalogue, where shard 10 ends at "m" and "x" has moved to shard 11 on node 2.
    if (!split.exchange(true)) {
      state_.shards.at(10).end_key = "m";
      state_.shards.at(10).epoch = 2;
      add_shard(11, "m", "", 2);
      first.set_epoch(10, 2);
      first.erase(10, kUsersCf, "x");
      second.store(11, kUsersCf, "x", "");
    }
    return std::nullopt;
  });
  ScanResponse r = page("", 10);
  EXPECT_EQ(keys(r), (std::vector<std::string>{"a", "x"}));
  EXPECT_FALSE(r.has_more());
  EXPECT_FALSE(r.partial_failure());
}

TEST_F(Scan, NoShardAndUnknownFamily) {
  // A known family without shards is an empty listing that has ended, while the point operations
  // report a missing shard as an error.
  ScanResponse r = page("", 5);
  EXPECT_EQ(r.entries_size(), 0);
  EXPECT_FALSE(r.has_more());
  ScanRequest request;
  request.set_cf(77);
  auto ctx = context();
  EXPECT_EQ(gateway_->scan(ctx, request).error().error_message(), "unknown column family id 77");
  request.set_cf(kUsersCf);
  // The marker byte followed by broken JSON: decoding this would give a "corrupt composite cursor"
  // error, so success shows that it was not read.
  request.set_cursor("\x01{");
  EXPECT_TRUE(gateway_->scan(ctx, request).has_value()) << "a family without shards ignores the cursor";
}

// A plain key from a single-shard page, continued after the family split: every shard resumes
// strictly after it, so no key comes twice.
TEST_F(Scan, APlainKeyCursorResumesEveryShardAfterIt) {
  add_node(1);
  add_shard(10, "", "", 1);
  node(0).store(10, kUsersCf, "a", "");
  node(0).store(10, kUsersCf, "b", "");
  node(0).store(10, kUsersCf, "c", "");
  ScanResponse first = page("", 2);
  EXPECT_EQ(keys(first), (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(first.next_cursor(), "b");

  // The shard splits at "b": keys from "b" on move to shard 11 on node 2.
  add_node(2);
  // The new boundary is the very key the cursor names. Shard 11 now starts with "b", so resuming
  // at the cursor instead of after it would deliver "b" twice.
  state_.shards.at(10).end_key = "b";
  add_shard(11, "b", "", 2);
  for (const std::string k : {"b", "c"}) {
    node(0).erase(10, kUsersCf, k);
    node(1).store(11, kUsersCf, k, "");
  }
  EXPECT_EQ(list_all(1, first.next_cursor()), (std::vector<std::string>{"c"}));
}

// A shard that cannot be read makes the page partial; its keys come once it is Normal again.
TEST_F(Scan, AShardInTransitionIsAPartialResultNotAGap) {
  add_node(1);
  add_node(2);
  add_shard(10, "", "m", 1);
  add_shard(11, "m", "", 2, 1, ShardStatus::Migrating);
  node(0).store(10, kUsersCf, "a", "");
  node(1).store(11, kUsersCf, "x", "");
  ScanResponse first = page("", 10);
  EXPECT_EQ(keys(first), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(first.partial_failure());
  EXPECT_TRUE(first.has_more());
  // The Migrating shard is reported as missing from its status in the catalogue, without a request
  // to its node.
  EXPECT_TRUE(node(1).received().empty());

  set_shard(11, 2, 2, ShardStatus::Normal);
  ScanResponse second = page(first.next_cursor(), 10);
  EXPECT_EQ(keys(second), (std::vector<std::string>{"x"}));
  EXPECT_FALSE(second.partial_failure());
  EXPECT_FALSE(second.has_more());

  // The only shard of a family in transition: nothing to read yet, and the page says so.
  set_shard(11, 2, 3, ShardStatus::Splitting);
  // Leaves shard 11 as the family's single shard. A direct change to state_ reaches the gateway
  // once it is published.
  state_.shards.erase(10);
  publish();
  ScanResponse lone = page("", 10);
  EXPECT_EQ(lone.entries_size(), 0);
  EXPECT_TRUE(lone.partial_failure());
  // Tells this apart from a family with no shards, whose empty page has has_more false. Here data
  // exists and the client should come back for it.
  EXPECT_TRUE(lone.has_more());
}

// A composite cursor that meets a family of one shard (after a merge) is read as a composite
// cursor, not handed to the node as a key.
TEST_F(Scan, ACompositeCursorOnAOneShardFamilyKeepsItsPosition) {
  add_node(1);
  add_node(2);
  add_shard(10, "", "m", 1);
  add_shard(11, "m", "", 2);
  for (const std::string k : {"a", "b", "c"}) node(0).store(10, kUsersCf, k, "");
  // Two shards answer, so the cursor is a composite one, with shard 10 at "b", even though shard
  // 11 holds no keys.
  ScanResponse first = page("", 2);
  EXPECT_EQ(keys(first), (std::vector<std::string>{"a", "b"}));

  // The merge by hand: shard 11 goes and shard 10 is extended to the end of the key space. The
  // family now has one shard, the case in which a cursor is otherwise a plain key for the node.
  state_.shards.erase(11);
  state_.shards.at(10).end_key = "";
  publish();
  // Taken as a plain key, the cursor would start with the byte 0x01 and sort before "a", so the
  // listing would begin again with "a" and "b". Read as composite, it goes on after "b".
  EXPECT_EQ(list_all(2, first.next_cursor()), (std::vector<std::string>{"c"}));
}

}  // namespace
}  // namespace zududor::network::gateway_service::testing
