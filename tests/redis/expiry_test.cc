/*
 * Checks how keys expire: an expiry time is a record of its own in the kExpiryCf family, beside
 * the value, and a key is dead once that time has come. Removal is lazy, done by the read that
 * finds the key expired, so tests look at both families around such a read. Some write records
 * straight into the store, or use set_gate and set_fault to step in between a command's
 * operations.
 */
#include "network/redis_service/expiry.h"

#include <gtest/gtest.h>

#include <atomic>

#include "redis/dispatch_fixture.h"

namespace zududor::network::redis_service::testing {
namespace {

using namespace std::string_literals;

class ExpiryTest : public DispatchFixture {};

TEST_F(ExpiryTest, RemainingTimes) {
  run({"SET", "plain", "v"});
  run({"SET", "k", "v", "PX", "1500"});
  expect_steps({
      {{"TTL"}, "-ERR wrong number of arguments for 'TTL'\r\n"},
      {{"PTTL"}, "-ERR wrong number of arguments for 'PTTL'\r\n"},
      {{"TTL", "plain"}, ":-1\r\n"},
      {{"PTTL", "plain"}, ":-1\r\n"},
      {{"TTL", "missing"}, ":-2\r\n"},
      {{"PTTL", "missing"}, ":-2\r\n"},
      {{"TTL", "k"}, ":1\r\n"},
  });
  // 1500 - 501 leaves 999 ms. TTL rounds down, so it answers 0 for a key that is still alive; -2
  // is the answer for one that is gone. Another 999 ms reach the deadline itself.
  clock_ += 501;
  expect_steps({{{"TTL", "k"}, ":0\r\n"}, {{"PTTL", "k"}, ":999\r\n"}});
  clock_ += 999;
  expect_steps({{{"PTTL", "k"}, ":-2\r\n"}, {{"GET", "k"}, "$-1\r\n"}});
}

TEST_F(ExpiryTest, ExpireFamily) {
  run({"SET", "k", "v"});
  // A leading plus is accepted, but a minus, a fraction or empty text is not. Each command
  // replaces the earlier deadline, and the second PERSIST answers 0 because no record is left to
  // remove.
  expect_steps({
      {{"EXPIRE", "k"}, "-ERR wrong number of arguments for 'EXPIRE'\r\n"},
      {{"PEXPIREAT", "k"}, "-ERR wrong number of arguments for 'PEXPIREAT'\r\n"},
      {{"PERSIST"}, "-ERR wrong number of arguments for 'PERSIST'\r\n"},
      {{"EXPIRE", "k", "-5"}, "-ERR value is not an integer or out of range\r\n"},
      {{"EXPIRE", "k", "abc"}, "-ERR value is not an integer or out of range\r\n"},
      {{"EXPIRE", "k", "1.5"}, "-ERR value is not an integer or out of range\r\n"},
      {{"EXPIRE", "k", ""}, "-ERR value is not an integer or out of range\r\n"},
      {{"EXPIRE", "k", "+10", "NX"}, ":1\r\n"},
      {{"PTTL", "k"}, ":10000\r\n"},
      {{"PEXPIRE", "k", "20"}, ":1\r\n"},
      {{"PTTL", "k"}, ":20\r\n"},
      {{"EXPIREAT", "k", std::to_string(kStart / 1000 + 5)}, ":1\r\n"},
      {{"TTL", "k"}, ":5\r\n"},
      {{"PEXPIREAT", "k", std::to_string(kStart + 7)}, ":1\r\n"},
      {{"PTTL", "k"}, ":7\r\n"},
      {{"PERSIST", "k"}, ":1\r\n"},
      {{"TTL", "k"}, ":-1\r\n"},
      {{"PERSIST", "k"}, ":0\r\n"},
  });
  // A missing key gets no record.
  expect_steps({
      {{"EXPIRE", "missing", "10"}, ":0\r\n"},
      {{"PEXPIRE", "missing", "10"}, ":0\r\n"},
      {{"EXPIREAT", "missing", "10"}, ":0\r\n"},
      {{"PEXPIREAT", "missing", "10"}, ":0\r\n"},
      {{"PERSIST", "missing"}, ":0\r\n"},
  });
  EXPECT_EQ(kv_.size(kExpiryCf), 0u);
}

TEST_F(ExpiryTest, ExpireZeroRemovesValueAndRecordAtTheNextRead) {
  run({"SET", "k", "v"});
  EXPECT_EQ(run({"EXPIRE", "k", "0"}), ":1\r\n");
  // EXPIRE 0 writes a record whose deadline is the current time instead of deleting the key; the
  // GET below does the removal.
  EXPECT_EQ(kv_.size(kExpiryCf), 1u);
  EXPECT_EQ(run({"GET", "k"}), "$-1\r\n");
  EXPECT_EQ(kv_.size(kValueCf), 0u);
  EXPECT_EQ(kv_.size(kExpiryCf), 0u);
}

TEST_F(ExpiryTest, TimesPastTheSignedRangeAreRefused) {
  run({"SET", "k", "v"});
  const std::string max = std::to_string(INT64_MAX);
  // INT64_MAX ms is the last deadline allowed. As a span it is refused, because the current time
  // comes on top, while INT64_MAX - kStart lands exactly on it and passes. A time out of range is
  // reported even for "missing", ahead of the 0 that a missing key would get.
  expect_steps({
      {{"EXPIRE", "k", "9223372036854776"}, "-ERR invalid expire time in 'expire' command\r\n"},
      {{"PEXPIRE", "k", max}, "-ERR invalid expire time in 'pexpire' command\r\n"},
      {{"EXPIREAT", "k", "18446744073709551615"}, "-ERR invalid expire time in 'expireat' command\r\n"},
      {{"PEXPIREAT", "k", "9223372036854775808"}, "-ERR invalid expire time in 'pexpireat' command\r\n"},
      {{"EXPIRE", "missing", "9223372036854776"}, "-ERR invalid expire time in 'expire' command\r\n"},
      {{"TTL", "k"}, ":-1\r\n"},
      {{"PEXPIREAT", "k", max}, ":1\r\n"},
      {{"PTTL", "k"}, ":" + std::to_string(INT64_MAX - kStart) + "\r\n"},
      {{"PEXPIRE", "k", std::to_string(INT64_MAX - kStart)}, ":1\r\n"},
  });
}

TEST_F(ExpiryTest, RecordLayoutAndReservedPrefix) {
  run({"SET", "key", "v"});
  EXPECT_EQ(run({"PEXPIREAT", "key", "258"}), ":1\r\n");
  // 258 is 0x0102, stored low byte first in eight bytes. That deadline is long past, so the record
  // is read straight from the store; a GET would remove it.
  EXPECT_EQ(kv_.value(kExpiryCf, "_redis/expiry/key"), "\x02\x01\0\0\0\0\0\0"s);
  EXPECT_EQ(expiry_record_key("a\0b"s), "_redis/expiry/a\0b"s);
  EXPECT_EQ(kRedisExpiryPrefix.substr(0, kRedisReservedPrefix.size()), kRedisReservedPrefix);

  // A client's own key of family 0 named like a Redis key is not an expiry record.
  run({"SET", "mine", "v"});
  // Taken for an expiry record this would mean 1 ms, long past, and the GET below would lose
  // "mine".
  ASSERT_TRUE(kv_.put(kExpiryCf, "mine", "\x01\0\0\0\0\0\0\0"s));
  EXPECT_EQ(run({"GET", "mine"}), "$1\r\nv\r\n");
  EXPECT_EQ(run({"TTL", "mine"}), ":-1\r\n");
  EXPECT_EQ(run({"DEL", "mine"}), ":1\r\n");
  EXPECT_EQ(kv_.value(kExpiryCf, "mine"), "\x01\0\0\0\0\0\0\0"s);  // and is left alone
}

TEST_F(ExpiryTest, RecordsOfAnotherLengthCountAsNone) {
  run({"SET", "k", "v"});
  // Decoded in spite of its length this would be a time long past, and the key would be gone.
  ASSERT_TRUE(kv_.put(kExpiryCf, expiry_record_key("k"), "\x01\0\0\0\0\0\0"s));  // 7 bytes
  expect_steps({{{"GET", "k"}, "$1\r\nv\r\n"}, {{"TTL", "k"}, ":-1\r\n"}, {{"PERSIST", "k"}, ":0\r\n"}});
}

TEST_F(ExpiryTest, AnOrphanRecordAppliesToTheNextValue) {
  // There is no value yet, so TTL answers -2 whatever the record says. MSET does not clear the
  // record, and the new value takes on its 50 ms.
  ASSERT_TRUE(set_expiry(kv_, "k", kStart + 50));
  EXPECT_EQ(run({"TTL", "k"}), ":-2\r\n");
  run({"MSET", "k", "v"});
  EXPECT_EQ(run({"PTTL", "k"}), ":50\r\n");
}

// A plain SET removes the key's record, and sends a delete only when there is a record or
// its read failed.
TEST_F(ExpiryTest, PlainSetClearsTheRecordDeletingOnlyWhatMayExist) {
  std::atomic<int> record_deletes = 0;
  kv_.set_gate([&](std::string_view op, std::uint32_t cf, std::string_view) {
    if (cf == kExpiryCf && op == "delete") ++record_deletes;
  });
  // This SET finds no record and sends no delete. The next two, one with PX and a plain one over
  // it, send exactly one between them.
  run({"SET", "k", "v"});
  EXPECT_EQ(record_deletes.load(), 0);
  run({"SET", "k", "v", "PX", "100"});
  run({"SET", "k", "w"});
  EXPECT_EQ(record_deletes.load(), 1);
  EXPECT_EQ(run({"PTTL", "k"}), ":-1\r\n");
  run({"SET", "k", "v", "PX", "100"});
  kv_.set_fault([](std::string_view op, std::uint32_t cf, std::string_view) -> std::optional<std::string> {
    return cf == kExpiryCf && op == "get" ? std::optional<std::string>("unavailable") : std::nullopt;
  });
  run({"SET", "k", "x"});
  // After a failed read SET cannot tell whether a record is there, so it deletes anyway; otherwise
  // an old deadline could end the new value.
  EXPECT_EQ(record_deletes.load(), 2);
  kv_.set_fault(nullptr);
  EXPECT_EQ(kv_.value(kExpiryCf, expiry_record_key("k")), std::nullopt);
}

// A reader's removal of an expired key is guarded: a value and a record written between its
// read and its removal stay.
TEST_F(ExpiryTest, AWriteBetweenTheExpiredReadAndItsRemovalStays) {
  run({"SET", "k", "old", "PX", "10"});
  clock_ += 10;
  bool written = false;
  // The gate is called before the operation it names, so this slips a write in after GET has read
  // the expired key and before its delete takes effect. The flag is set ahead of the two puts so
  // that the write happens once, even if more deletes follow.
  kv_.set_gate([&](std::string_view op, std::uint32_t cf, std::string_view) {
    if (op != "delete" || cf != kValueCf || written) return;
    written = true;
    ASSERT_TRUE(kv_.put(kValueCf, "k", "new"));
    ASSERT_TRUE(set_expiry(kv_, "k", kStart + 1000));
  });
  EXPECT_EQ(run({"GET", "k"}), "$-1\r\n");  // what it read had expired
  kv_.set_gate(nullptr);
  EXPECT_TRUE(written);
  EXPECT_EQ(kv_.value(kValueCf, "k"), "new");
  EXPECT_EQ(kv_.value(kExpiryCf, expiry_record_key("k")), encode_expiry(kStart + 1000));
  EXPECT_EQ(run({"GET", "k"}), "$3\r\nnew\r\n");
}

TEST_F(ExpiryTest, Failures) {
  run({"SET", "k", "v", "PX", "10"});
  // A failed record read counts as no expiry.
  kv_.set_fault([](std::string_view op, std::uint32_t cf, std::string_view) -> std::optional<std::string> {
    if (cf == kExpiryCf && op == "get") return "unavailable";
    return std::nullopt;
  });
  clock_ += 10;
  // The key is past its deadline, but with its record unreadable it is served as if it had none
  // and is not removed. The last step of this test needs "k" still stored.
  EXPECT_EQ(run({"GET", "k"}), "$1\r\nv\r\n");
  EXPECT_EQ(run({"TTL", "k"}), ":-1\r\n");
  // Failed record writes and removals reach the client in the expiry commands ...
  kv_.set_fault([](std::string_view op, std::uint32_t cf, std::string_view) -> std::optional<std::string> {
    if (cf == kExpiryCf && (op == "put" || op == "delete")) return "not leader";
    return std::nullopt;
  });
  run({"SET", "p", "v"});
  EXPECT_EQ(run({"EXPIRE", "p", "5"}), "-ERR not leader\r\n");
  EXPECT_EQ(run({"SET", "p", "v", "EX", "5"}), "-ERR not leader\r\n");
  EXPECT_EQ(kv_.value(kValueCf, "p"), "v");  // the value stays written
  // ... and in a plain SET over a key with an expiry time: the record left would expire the
  // new value at the old time, so the SET is not answered OK until a retry removes it.
  kv_.set_fault(nullptr);
  run({"SET", "q", "v", "PX", "100"});
  kv_.set_fault([](std::string_view op, std::uint32_t cf, std::string_view) -> std::optional<std::string> {
    if (cf == kExpiryCf && op == "delete") return "not leader";
    return std::nullopt;
  });
  EXPECT_EQ(run({"SET", "q", "w"}), "-ERR not leader\r\n");
  kv_.set_fault(nullptr);
  EXPECT_EQ(run({"SET", "q", "w"}), "+OK\r\n");
  EXPECT_EQ(run({"PTTL", "q"}), ":-1\r\n");
  // ... and are ignored when lazy expiry removes a key.
  kv_.set_fault([](std::string_view op, std::uint32_t, std::string_view) -> std::optional<std::string> {
    if (op == "delete") return "not leader";
    return std::nullopt;
  });
  EXPECT_EQ(run({"GET", "k"}), "$-1\r\n");
  EXPECT_EQ(kv_.value(kValueCf, "k"), "v");
}

}  // namespace
}  // namespace zududor::network::redis_service::testing
