// The handlers of the management API's routes (the route table is in mgmt_router.cc). Each
// runs its guard first and answers an HttpReply; request bodies and path parameters arrive
// decoded.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "network/gateway_admin/http_reply.h"
#include "network/gateway_admin/mgmt_state.h"
#include "network/gateway_admin/request_bodies.h"

namespace zududor::network::gateway_admin {

using Headers = httplib::Headers;

// ---- login and users (user_routes.cc) ----
// 200 {"token":...}; 401 "invalid credentials" for an unknown name and a wrong password alike.
// The password check goes through the state's LoginThrottle, keyed by the client's address:
// 503 "too many logins in progress; retry later" when every check slot and waiting place is
// taken, 429 "too many failed logins from this address; retry in {} s" while the address is
// locked out; both with a Retry-After header.
HttpReply login(const MgmtState& state, const LoginRequest& body, std::string_view client_address);
// 200 [{"username":...,"role":...},...]; never a password hash.
HttpReply admin_list_users(const MgmtState& state, const Headers& headers);
// 201; the role must be exactly "admin" or "user" (400); an existing user is replaced.
HttpReply admin_create_user(const MgmtState& state, const Headers& headers, const CreateUserRequest& body);
// 204, or 404 "user '{}' not found".
HttpReply admin_delete_user(const MgmtState& state, const Headers& headers, const std::string& username);

// ---- catalogue views, from the gateway's catalogue replica (catalogue_views.cc) ----
HttpReply admin_status(const MgmtState& state, const Headers& headers);
HttpReply admin_list_shards(const MgmtState& state, const Headers& headers);
HttpReply admin_list_nodes(const MgmtState& state, const Headers& headers);
HttpReply admin_list_cfs(const MgmtState& state, const Headers& headers);
HttpReply admin_list_vector_indexes(const MgmtState& state, const Headers& headers);
HttpReply admin_list_graph_indexes(const MgmtState& state, const Headers& headers);

// ---- catalogue changes (catalogue_changes.cc) ----
// Creates the family (AddColumnFamily) and its first shard (AddFamilyShard, proposed again
// after a failure; the catalogue creates it when a node is registered). 200 only when both were taken; when the
// shard cannot be created the family is dropped again and the answer is 500 "column family
// '{}' was not created: its shard could not be created: {}" (or, when the drop fails too, a
// 500 that says the family stays without a shard). A name that is empty, longer than 255
// bytes or holds a control byte (below 0x20, or 0x7f) is refused first, with 400 and the rule
// it breaks, and nothing is proposed.
HttpReply admin_create_cf(const MgmtState& state, const Headers& headers, const CreateCfRequest& body);
HttpReply admin_drop_cf(const MgmtState& state, const Headers& headers, const std::string& name);
HttpReply admin_split_shard(const MgmtState& state, const Headers& headers, std::uint64_t shard_id,
                            const SplitShardRequest& body);
HttpReply admin_transfer_leader(const MgmtState& state, const Headers& headers, std::uint64_t shard_id,
                                const TransferLeaderRequest& body);
HttpReply admin_rebalance(const MgmtState& state, const Headers& headers);

// ---- cluster statistics (admin_stats.cc) ----
HttpReply admin_stats(const MgmtState& state, const Headers& headers);

// ---- key-value (kv_routes.cc) ----
HttpReply kv_get(const MgmtState& state, const Headers& headers, const KvGetRequest& body);
HttpReply kv_put(const MgmtState& state, const Headers& headers, const KvPutRequest& body);
HttpReply kv_delete(const MgmtState& state, const Headers& headers, const KvDeleteRequest& body);
HttpReply kv_merge(const MgmtState& state, const Headers& headers, const KvMergeRequest& body);

}  // namespace zududor::network::gateway_admin
