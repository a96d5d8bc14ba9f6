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
#include <optional>
#include <string>
#include <string_view>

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
// Removes the key's record when it may have one: the record is read first, and deleted when
// it exists or the read failed. A key without a record (the common case of a plain SET)
// costs a read instead of a replicated delete.
service::KvResult<void> clear_expiry(service::KvOps& kv, std::string_view key);

// The key's live value: nothing when it is absent or expired (an expired key's value and
// record are deleted, failures of those deletes ignored); the error text when the value read
// failed. The value and the record are read at the same time (util::run_beside).
service::KvResult<std::optional<std::string>> ttl_get(service::KvOps& kv, std::string_view key, std::uint64_t now);

}  // namespace zududor::network::redis_service
