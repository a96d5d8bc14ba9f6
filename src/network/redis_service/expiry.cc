#include "network/redis_service/expiry.h"

#include <condition_variable>
#include <memory>
#include <mutex>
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

// A removal that takes effect only while the key still holds `seen` (a guarded delete).
service::KvWrite removal_if_still(std::uint32_t cf, std::string key, std::string seen) {
  return service::KvWrite{service::KvWrite::Op::DeleteIfValue, cf, std::move(key), std::move(seen)};
}

// Runs `start` with a callback and waits until the callback has been given the result.
template <class T, class Start>
T wait_for(Start start) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> result;
  start([&](T value) {
    std::lock_guard lock(mu);
    result = std::move(value);
    cv.notify_one();  // under the lock: the waiter cannot return before it
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return result.has_value(); });
  return std::move(*result);
}

}  // namespace

void start_put_clearing_expiry(service::KvOps& kv, std::span<const std::pair<std::string_view, std::string_view>> pairs,
                               std::move_only_function<void(SetResults)> done) {
  DistinctKeys distinct(pairs, [](const auto& pair) { return pair.first; });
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
  kv.start_write_batch_and_get_many(
      std::move(writes), std::move(records),
      [&kv, distinct = std::move(distinct), done = std::move(done)](service::KvBatchResults results) mutable {
        auto& [stored, found] = results;
        std::vector<bool> written(distinct.keys.size(), false);
        for (std::size_t i = 0; i < stored.size(); ++i) {
          if (stored[i]) written[distinct.index_of_entry[i]] = true;
        }
        std::vector<service::KvWrite> removals;
        std::vector<std::size_t> removed_keys;  // the distinct key of each removal
        for (std::size_t k = 0; k < distinct.keys.size(); ++k) {
          const bool no_record = found[k] && !*found[k];
          if (written[k] && !no_record) {
            removals.push_back(removal(kExpiryCf, expiry_record_key(distinct.keys[k])));
            removed_keys.push_back(k);
          }
        }
        if (removals.empty()) {
          done(std::move(stored));
          return;
        }
        // A record left in place would expire the new value at the old time: the SET of a key
        // whose record removal failed answers that failure, and a client's retry removes it.
        kv.start_write_batch_and_get_many(
            std::move(removals), {},
            [stored = std::move(stored), index_of_entry = std::move(distinct.index_of_entry),
             removed_keys = std::move(removed_keys), done = std::move(done)](service::KvBatchResults removed) mutable {
              for (std::size_t r = 0; r < removed_keys.size(); ++r) {
                if (removed.first[r]) continue;
                for (std::size_t i = 0; i < stored.size(); ++i) {
                  if (index_of_entry[i] == removed_keys[r]) stored[i] = removed.first[r];
                }
              }
              done(std::move(stored));
            });
      });
}

SetResults put_clearing_expiry(service::KvOps& kv,
                               std::span<const std::pair<std::string_view, std::string_view>> pairs) {
  return wait_for<SetResults>([&](auto done) { start_put_clearing_expiry(kv, pairs, std::move(done)); });
}

namespace {

// A ttl_get_many under way: the keys' live values once read, and the removal of expired ones.
struct TtlRead {
  service::KvOps& kv;
  DistinctKeys distinct;
  std::move_only_function<void(GetResults)> done;
  GetResults live;                           // one per distinct key
  std::vector<std::string_view> expired;     // keys whose values are being removed
  std::vector<std::string> records_read;     // the record each of them was read with

  // Takes the multi-get of every value and record; removes the expired values, if any.
  static void read(std::unique_ptr<TtlRead> self, std::vector<service::KvResult<std::optional<std::string>>> got,
                   std::uint64_t now) {
    const std::size_t n = self->distinct.keys.size();
    self->live.reserve(n);
    std::vector<service::KvWrite> expired_values;
    for (std::size_t k = 0; k < n; ++k) {
      auto& value = got[2 * k];
      const auto& record = got[2 * k + 1];
      const bool expired = value && *value && record && *record && (*record)->size() == 8 &&
                           now >= coding::decode_fixed64((*record)->data());
      if (expired) {
        // Guarded: a value written since the read (by a SET ordered before this removal) stays.
        expired_values.push_back(removal_if_still(kValueCf, std::string(self->distinct.keys[k]), std::move(**value)));
        self->expired.push_back(self->distinct.keys[k]);
        self->records_read.push_back(**record);
        self->live.emplace_back(std::optional<std::string>());
      } else {
        self->live.push_back(std::move(value));
      }
    }
    if (expired_values.empty()) return answer(std::move(self));
    service::KvOps& kv = self->kv;
    kv.start_write_batch_and_get_many(std::move(expired_values), {},
                                      [self = std::move(self)](service::KvBatchResults removed) mutable {
                                        remove_records(std::move(self), removed.first);
                                      });
  }

  // Once a value is gone, its record goes (a record removed before its value would bring the
  // expired value back to life), guarded too: a record a SET EX or EXPIRE wrote since stays.
  static void remove_records(std::unique_ptr<TtlRead> self, const std::vector<service::KvResult<void>>& removed) {
    std::vector<service::KvWrite> expired_records;
    for (std::size_t e = 0; e < self->expired.size(); ++e) {
      if (!removed[e]) continue;
      expired_records.push_back(
          removal_if_still(kExpiryCf, expiry_record_key(self->expired[e]), std::move(self->records_read[e])));
    }
    if (expired_records.empty()) return answer(std::move(self));
    service::KvOps& kv = self->kv;
    kv.start_write_batch_and_get_many(std::move(expired_records), {},
                                      [self = std::move(self)](service::KvBatchResults) mutable {
                                        answer(std::move(self));
                                      });
  }

  static void answer(std::unique_ptr<TtlRead> self) {
    if (self->distinct.keys.size() == self->distinct.index_of_entry.size()) return self->done(std::move(self->live));
    GetResults results;
    results.reserve(self->distinct.index_of_entry.size());
    for (const std::size_t k : self->distinct.index_of_entry) results.push_back(self->live[k]);
    self->done(std::move(results));
  }
};

}  // namespace

void start_ttl_get_many(service::KvOps& kv, std::span<const std::string_view> keys, std::uint64_t now,
                        std::move_only_function<void(GetResults)> done) {
  auto read = std::make_unique<TtlRead>(
      TtlRead{kv, DistinctKeys(keys, [](std::string_view key) { return key; }), std::move(done), {}, {}, {}});
  std::vector<service::KvKey> reads;
  reads.reserve(2 * read->distinct.keys.size());
  for (const std::string_view key : read->distinct.keys) {
    reads.push_back(service::KvKey{kValueCf, std::string(key)});
    reads.push_back(service::KvKey{kExpiryCf, expiry_record_key(key)});
  }
  kv.start_write_batch_and_get_many({}, std::move(reads),
                                    [read = std::move(read), now](service::KvBatchResults got) mutable {
                                      TtlRead::read(std::move(read), std::move(got.second), now);
                                    });
}

GetResults ttl_get_many(service::KvOps& kv, std::span<const std::string_view> keys, std::uint64_t now) {
  return wait_for<GetResults>([&](auto done) { start_ttl_get_many(kv, keys, now, std::move(done)); });
}

service::KvResult<std::optional<std::string>> ttl_get(service::KvOps& kv, std::string_view key, std::uint64_t now) {
  return std::move(ttl_get_many(kv, std::span<const std::string_view>(&key, 1), now).front());
}

}  // namespace zududor::network::redis_service
