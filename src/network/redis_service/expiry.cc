#include "network/redis_service/expiry.h"

#include "util/blocking_pool.h"
#include "util/clock.h"
#include "util/coding.h"

namespace zududor::network::redis_service {

std::uint64_t now_ms() { return util::now_millis(); }

std::string expiry_record_key(std::string_view key) {
  std::string record_key;
  record_key.reserve(kRedisExpiryPrefix.size() + key.size());
  record_key.append(kRedisExpiryPrefix);
  record_key.append(key);
  return record_key;
}

std::string encode_expiry(std::uint64_t at_ms) {
  std::string record;
  coding::put_fixed64(record, at_ms);
  return record;
}

std::optional<std::uint64_t> checked_expiry(std::uint64_t base, std::uint64_t amount, std::uint64_t unit) {
  if (base > kMaxExpiryMs) return std::nullopt;
  if (unit != 0 && amount > (kMaxExpiryMs - base) / unit) return std::nullopt;
  return base + amount * unit;
}

service::KvResult<void> set_expiry(service::KvOps& kv, std::string_view key, std::uint64_t at_ms) {
  return kv.put(kExpiryCf, expiry_record_key(key), encode_expiry(at_ms));
}

std::optional<std::uint64_t> get_expiry(service::KvOps& kv, std::string_view key) {
  auto record = kv.get(kExpiryCf, expiry_record_key(key));
  if (!record || !*record || (*record)->size() != 8) return std::nullopt;
  return coding::decode_fixed64((*record)->data());
}

service::KvResult<void> del_expiry(service::KvOps& kv, std::string_view key) {
  return kv.delete_(kExpiryCf, expiry_record_key(key));
}

service::KvResult<void> clear_expiry(service::KvOps& kv, std::string_view key) {
  auto record = kv.get(kExpiryCf, expiry_record_key(key));
  if (record && !*record) return {};
  return del_expiry(kv, key);
}

service::KvResult<std::optional<std::string>> ttl_get(service::KvOps& kv, std::string_view key, std::uint64_t now) {
  // The value and its record live in different families, so on different shards: both reads
  // go out at once.
  service::KvResult<std::optional<std::string>> value;
  std::optional<std::uint64_t> expiry;
  util::run_beside(
      util::BlockingPool::shared(), [&] { value = kv.get(kValueCf, std::string(key)); },
      [&] { expiry = get_expiry(kv, key); });
  if (!value || !*value) return value;
  if (expiry && now >= *expiry) {
    (void)kv.delete_(kValueCf, std::string(key));
    (void)del_expiry(kv, key);
    return std::optional<std::string>();
  }
  return value;
}

}  // namespace zududor::network::redis_service
