// Catalogue changes over REST. Each is proposed to the catalogue service through the
// gateway's catalogue client, one operation at a time; the gateway's replica shows the change
// once the change stream has delivered it.
//
// New ids are never read from the replica: AddColumnFamily, AddFamilyShard and SplitShardAt
// let the catalogue take the next free id when it applies them, so two administrators (or two
// gateways) working at once cannot give two records one id.
//
// Leadership moves (transfer-leader and the moves of a rebalance) are refused with 501: the
// shard's Raft group cannot hand its leadership over, and recording another leader in the
// catalogue alone would send every request of the shard to a node that does not lead it.
#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "metadata/state.h"
#include "network/gateway_admin/guards.h"
#include "network/gateway_admin/handlers.h"
#include "util/hex.h"
#include "util/json/writer.h"

namespace zududor::network::gateway_admin {

namespace {

constexpr std::string_view kNoLeaderTransfer =
    "the shard's Raft group cannot hand over its leadership, and recording another leader in the catalogue alone "
    "would route the shard's requests to a node that does not lead it";

// "[start, end)" in hexadecimal, an unbounded side written as such.
std::string range_text(const metadata::ShardInfo& shard) {
  return fmt::format("[{}, {})", shard.start_key.empty() ? "-inf" : util::to_hex(shard.start_key),
                     shard.end_key.empty() ? "+inf" : util::to_hex(shard.end_key));
}

// Proposes an operation that may be made twice without harm (a second one finds its work done)
// until the catalogue takes it, at most kIdempotentAttempts times, pausing longer after each
// failure: a proposal fails when the catalogue's leader changes or its answer is lost, which
// the next attempt usually outlasts. The last failure is the answer.
constexpr int kIdempotentAttempts = 4;
constexpr std::chrono::milliseconds kFirstRetryPause{100};

std::expected<void, std::string> propose_until_taken(const MgmtState& state, const metadata::MetadataOp& op) {
  std::chrono::milliseconds pause = kFirstRetryPause;
  for (int attempt = 1;; ++attempt) {
    auto proposed = state.metadata->propose_op(op);
    if (proposed || attempt == kIdempotentAttempts) return proposed;
    std::this_thread::sleep_for(pause);
    pause *= 2;
  }
}

// A column family name is shown in listings, log lines and error texts and typed by people:
// it is 1 to kMaxCfNameBytes bytes with no control byte (C0 or DEL); other UTF-8 is welcome.
constexpr std::size_t kMaxCfNameBytes = 255;

std::optional<std::string> cf_name_fault(std::string_view name) {
  if (name.empty()) return "column family name must not be empty";
  if (name.size() > kMaxCfNameBytes) {
    return fmt::format("column family name is {} bytes long; at most {} are allowed", name.size(), kMaxCfNameBytes);
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x20 || byte == 0x7f) {
      return fmt::format("column family name must not hold control characters (byte 0x{:02x} at offset {})", byte, i);
    }
  }
  return std::nullopt;
}

}  // namespace

HttpReply admin_create_cf(const MgmtState& state, const Headers& headers, const CreateCfRequest& body) {
  if (auto admin = require_admin(*state.jwt, headers); !admin) return admin.error().reply();
  if (auto fault = cf_name_fault(body.name)) return HttpReply::error(400, *fault);
  const bool exists = state.metadata->replica()->read(
      [&](const metadata::MetadataState& s) { return s.column_families.contains(body.name); });
  const std::string taken = fmt::format("column family '{}' already exists", body.name);
  if (exists) return HttpReply::error(409, taken);

  auto cf_id = state.metadata->propose_op_assigning_id(metadata::ops::AddColumnFamily{body.name, 1});
  // The catalogue refuses a name taken by a creation the replica has not seen yet.
  if (!cf_id && cf_id.error().ends_with(taken)) return HttpReply::error(409, taken);
  if (!cf_id) return HttpReply::error(500, cf_id.error());
  // The shard is asked for whatever nodes the replica shows: the replica may not have loaded
  // the catalogue yet, or lag behind it, and the catalogue creates the shard exactly when it
  // has a registered node to put it on.
  if (auto shard = propose_until_taken(state, metadata::ops::AddFamilyShard{body.name}); !shard) {
    // A family without a shard takes no write: creation is all or nothing, so the family
    // goes again. Dropping it also drops a shard whose proposal failed yet committed.
    if (auto dropped = propose_until_taken(state, metadata::ops::DropColumnFamily{body.name}); !dropped) {
      return HttpReply::error(
          500, fmt::format("column family '{}' was created without a shard, and removing it failed: {}; "
                           "its shard could not be created: {}",
                           body.name, dropped.error(), shard.error()));
    }
    return HttpReply::error(500, fmt::format("column family '{}' was not created: its shard could not be created: {}",
                                             body.name, shard.error()));
  }
  json::Writer w;
  w.begin_object().key("name").value(body.name).key("cf_id").value(static_cast<std::uint32_t>(*cf_id));
  w.key("created_at").value(std::uint64_t{0}).key("cf_type").value(std::uint8_t{1}).end_object();
  return HttpReply::json(std::move(w).take());
}

HttpReply admin_drop_cf(const MgmtState& state, const Headers& headers, const std::string& name) {
  if (auto admin = require_admin(*state.jwt, headers); !admin) return admin.error().reply();
  // Dropped, a built-in family takes the system's own records and the Redis endpoint's values
  // out of reach for good: one created again under its name gets another id.
  if (metadata::is_built_in_family(name)) {
    return HttpReply::error(400, fmt::format("column family '{}' is built in and cannot be dropped", name));
  }
  if (auto dropped = state.metadata->propose_op(metadata::ops::DropColumnFamily{name}); !dropped) {
    return HttpReply::error(500, dropped.error());
  }
  return HttpReply::empty(204);
}

HttpReply admin_split_shard(const MgmtState& state, const Headers& headers, std::uint64_t shard_id,
                            const SplitShardRequest& body) {
  if (auto admin = require_admin(*state.jwt, headers); !admin) return admin.error().reply();
  auto split_key = util::from_hex(body.split_key_hex);
  if (!split_key) return HttpReply::error(400, "invalid split_key_hex: " + split_key.error());
  std::optional<metadata::ShardInfo> shard = state.metadata->replica()->read(
      [&](const metadata::MetadataState& s) -> std::optional<metadata::ShardInfo> {
        auto it = s.shards.find(shard_id);
        if (it == s.shards.end()) return std::nullopt;
        return it->second;
      });
  if (!shard) return HttpReply::error(404, fmt::format("shard {} not found", shard_id));
  // Both halves must own keys: the key lies strictly above the start and below the end.
  const bool inside = shard->start_key < *split_key && (shard->end_key.empty() || *split_key < shard->end_key);
  if (!inside) {
    return HttpReply::error(400, fmt::format("split key {} is not strictly inside the range {} of shard {}",
                                             body.split_key_hex.empty() ? "\"\"" : body.split_key_hex,
                                             range_text(*shard), shard_id));
  }
  if (auto split = state.metadata->propose_op(metadata::ops::SplitShardAt{shard_id, std::move(*split_key)}); !split) {
    return HttpReply::error(500, split.error());
  }
  return HttpReply::empty(204);
}

HttpReply admin_transfer_leader(const MgmtState& state, const Headers& headers, std::uint64_t,
                                const TransferLeaderRequest&) {
  if (auto admin = require_admin(*state.jwt, headers); !admin) return admin.error().reply();
  return HttpReply::error(501, fmt::format("leader transfer is not supported: {}", kNoLeaderTransfer));
}

HttpReply admin_rebalance(const MgmtState& state, const Headers& headers) {
  if (auto admin = require_admin(*state.jwt, headers); !admin) return admin.error().reply();
  const std::vector<metadata::MetadataOp> plan =
      state.metadata->replica()->read([](const metadata::MetadataState& s) { return s.compute_rebalance_plan(); });
  if (plan.empty()) {
    json::Writer w;
    w.begin_object().key("moves").value(std::uint64_t{0}).key("message").value("cluster is already balanced");
    w.end_object();
    return HttpReply::json(std::move(w).take());
  }
  return HttpReply::error(
      501, fmt::format("rebalance needs {} leadership transfer(s), and leader transfer is not supported: {}",
                       plan.size(), kNoLeaderTransfer));
}

}  // namespace zududor::network::gateway_admin
