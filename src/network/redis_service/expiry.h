// Expiry records of Redis keys and the read that enforces them.
//
// A Redis key's value lives in column family 1 under the key. Its expiry time, when it has
// one, is a record in column family 0 under kRedisExpiryPrefix followed by the key: exactly
// 8 bytes, the absolute time in milliseconds since the Unix epoch, little-endian. A record of
// any other length counts as none. The prefix is reserved: client writes through the
// data-plane and REST interfaces are refused under it, so no client key can be mistaken for
// an expiry record (the Redis endpoint's own keys live in family 1 and never meet it).
//
// Expiry is lazy: a key whose time has come is removed by the first ttl_get that reads it.
// Expiry times are kept within the signed 64-bit range so that remaining times always fit
// the integer replies of TTL and PTTL (see checked_expiry).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "network/service/kv_ops.h"

namespace zududor::network::redis_service {

inline constexpr std::uint32_t kValueCf = 1;   // "cf_user"
inline constexpr std::uint32_t kExpiryCf = 0;  // "cf_system"
// Every key of the Redis endpoint's own records begins with this reserved prefix.
inline constexpr std::string_view kRedisReservedPrefix = "_redis/";
inline constexpr std::string_view kRedisExpiryPrefix = "_redis/expiry/";

// The latest expiry time the endpoint stores: the largest signed 64-bit number.
inline constexpr std::uint64_t kMaxExpiryMs = INT64_MAX;

// The wall clock in milliseconds since the Unix epoch (0 before the epoch).
using NowMs = std::function<std::uint64_t()>;
std::uint64_t now_ms();

std::string expiry_record_key(std::string_view key);
std::string encode_expiry(std::uint64_t at_ms);

// base + amount × unit, or nothing when the product or the sum passes kMaxExpiryMs.
std::optional<std::uint64_t> checked_expiry(std::uint64_t base, std::uint64_t amount, std::uint64_t unit);

service::KvResult<void> set_expiry(service::KvOps& kv, std::string_view key, std::uint64_t at_ms);
// The expiry time, or nothing when there is no 8-byte record or the read failed.
std::optional<std::uint64_t> get_expiry(service::KvOps& kv, std::string_view key);
service::KvResult<void> del_expiry(service::KvOps& kv, std::string_view key);

using SetResults = std::vector<service::KvResult<void>>;
using GetResults = std::vector<service::KvResult<std::optional<std::string>>>;

// Stores values as a plain SET does (a value without an expiry time): one result per (key,
// value) pair, in order; a key given twice ends with its later value. The values go out in one
// write batch while the keys' expiry records are read in one multi-get; then the records of
// keys whose value was stored and whose record exists (or could not be read) are removed in one
// more batch. A key whose record could not be removed answers that failure (its value is
// written, but the record left would expire it at the old time). The record of a key whose
// every write failed stays: its old value keeps its expiry.
SetResults put_clearing_expiry(service::KvOps& kv, std::span<const std::pair<std::string_view, std::string_view>> pairs);

// The live values of `keys`, one result per key in order: nothing when a key is absent or
// expired, the error text when its value read failed. Every value and record is read in one
// multi-get. Expired keys are then removed, their values first and then, once a value is
// gone, its record (failures ignored: a record removed before its value would bring the
// expired value back to life). Both removals are guarded deletes (KvWrite::DeleteIfValue) of
// what was read: a value or record that a writer put after the read stays, where a plain
// delete took the new value with the old one. A read that falls between a SET's value and its
// record removal still sees the new value with the old record, as expired, and removes it:
// closing that needs the value and its record changed together.
GetResults ttl_get_many(service::KvOps& kv, std::span<const std::string_view> keys, std::uint64_t now);

// The same through KvOps::start_write_batch_and_get_many: each returns once its first batch is
// started, and `done` gets the results where the last batch finished (the calling thread when
// the KvOps blocks). The viewed keys and values must stay alive until then.
void start_put_clearing_expiry(service::KvOps& kv, std::span<const std::pair<std::string_view, std::string_view>> pairs,
                               std::move_only_function<void(SetResults)> done);
void start_ttl_get_many(service::KvOps& kv, std::span<const std::string_view> keys, std::uint64_t now,
                        std::move_only_function<void(GetResults)> done);

// ttl_get_many of one key.
service::KvResult<std::optional<std::string>> ttl_get(service::KvOps& kv, std::string_view key, std::uint64_t now);

}  // namespace zududor::network::redis_service
