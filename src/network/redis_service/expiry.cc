#include "network/redis_service/expiry.h"

#include <unordered_map>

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

namespace {

// The distinct keys of a list in the order of their first appearance, and for each entry of
// the list the index of its key among them.
struct DistinctKeys {
  std::vector<std::string_view> keys;
  std::vector<std::size_t> index_of_entry;

  template <class Range, class KeyOf>
  DistinctKeys(const Range& entries, KeyOf key_of) {
    std::unordered_map<std::string_view, std::size_t> index;
    index_of_entry.reserve(entries.size());
    for (const auto& entry : entries) {
      const std::string_view key = key_of(entry);
      const auto [it, added] = index.try_emplace(key, keys.size());
      if (added) keys.push_back(key);
      index_of_entry.push_back(it->second);
    }
  }
};

service::KvWrite removal(std::uint32_t cf, std::string key) {
  return service::KvWrite{service::KvWrite::Op::Delete, cf, std::move(key), {}};
}

}  // namespace

std::vector<service::KvResult<void>> put_clearing_expiry(
    service::KvOps& kv, std::span<const std::pair<std::string_view, std::string_view>> pairs) {
  const DistinctKeys distinct(pairs, [](const auto& pair) { return pair.first; });
  std::vector<service::KvWrite> writes;
  writes.reserve(pairs.size());
  for (const auto& [key, value] : pairs) {
    writes.push_back(service::KvWrite{service::KvWrite::Op::Put, kValueCf, std::string(key), std::string(value)});
  }
  std::vector<service::KvKey> records;
  records.reserve(distinct.keys.size());
  for (const std::string_view key : distinct.keys) records.push_back(service::KvKey{kExpiryCf, expiry_record_key(key)});

  // The value and its record live in different families, so on different shards: the writes
  // and the reads go out at once.
  auto [stored, found] = kv.write_batch_and_get_many(std::move(writes), std::move(records));

  std::vector<bool> written(distinct.keys.size(), false);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (stored[i]) written[distinct.index_of_entry[i]] = true;
  }
  std::vector<service::KvWrite> removals;
  for (std::size_t k = 0; k < distinct.keys.size(); ++k) {
    const bool no_record = found[k] && !*found[k];
    if (written[k] && !no_record) removals.push_back(removal(kExpiryCf, expiry_record_key(distinct.keys[k])));
  }
  if (!removals.empty()) (void)kv.write_batch(std::move(removals));
  return std::move(stored);
}

std::vector<service::KvResult<std::optional<std::string>>> ttl_get_many(service::KvOps& kv,
                                                                        std::span<const std::string_view> keys,
                                                                        std::uint64_t now) {
  const DistinctKeys distinct(keys, [](std::string_view key) { return key; });
  const std::size_t n = distinct.keys.size();
  std::vector<service::KvKey> reads;
  reads.reserve(2 * n);
  for (const std::string_view key : distinct.keys) {
    reads.push_back(service::KvKey{kValueCf, std::string(key)});
    reads.push_back(service::KvKey{kExpiryCf, expiry_record_key(key)});
  }
  auto got = kv.get_many(std::move(reads));

  std::vector<service::KvResult<std::optional<std::string>>> live;
  live.reserve(n);
  std::vector<service::KvWrite> expired_values;
  std::vector<std::string_view> expired_keys;
  for (std::size_t k = 0; k < n; ++k) {
    auto& value = got[2 * k];
    const auto& record = got[2 * k + 1];
    const bool expired = value && *value && record && *record && (*record)->size() == 8 &&
                         now >= coding::decode_fixed64((*record)->data());
    if (expired) {
      expired_values.push_back(removal(kValueCf, std::string(distinct.keys[k])));
      expired_keys.push_back(distinct.keys[k]);
      live.emplace_back(std::optional<std::string>());
    } else {
      live.push_back(std::move(value));
    }
  }
  if (!expired_values.empty()) {
    const auto removed = kv.write_batch(std::move(expired_values));
    std::vector<service::KvWrite> expired_records;
    for (std::size_t e = 0; e < expired_keys.size(); ++e) {
      if (removed[e]) expired_records.push_back(removal(kExpiryCf, expiry_record_key(expired_keys[e])));
    }
    if (!expired_records.empty()) (void)kv.write_batch(std::move(expired_records));
  }

  if (n == keys.size()) return live;
  std::vector<service::KvResult<std::optional<std::string>>> results;
  results.reserve(keys.size());
  for (const std::size_t k : distinct.index_of_entry) results.push_back(live[k]);
  return results;
}

service::KvResult<std::optional<std::string>> ttl_get(service::KvOps& kv, std::string_view key, std::uint64_t now) {
  return std::move(ttl_get_many(kv, std::span<const std::string_view>(&key, 1), now).front());
}

}  // namespace zududor::network::redis_service
