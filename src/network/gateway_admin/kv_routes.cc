// Key-value reads and writes over REST, routed like the gateway's gRPC key-value calls. The
// node requests carry no metadata of the client; every failure is 502 with the status's
// message (its code is not passed on).
#include "network/gateway_admin/guards.h"
#include "network/gateway_admin/handlers.h"
#include "util/json/writer.h"
#include "util/text.h"

namespace zududor::network::gateway_admin {

namespace {

using grpc_service::CallContext;

// Each request gets a fresh context, and the caller's headers are not copied into it. The handlers
// must therefore run require_user themselves before calling gateway_service.
CallContext internal_call() { return CallContext({}, "management API", {}); }

// Empty on success, so a handler can return early in one line. A template because each call has
// its own response type.
template <class Response>
std::optional<HttpReply> failure(const grpc_service::RpcResult<Response>& result) {
  if (result) return std::nullopt;
  return HttpReply::error(502, result.error().error_message());
}

}  // namespace

HttpReply kv_get(const MgmtState& state, const Headers& headers, const KvGetRequest& body) {
  // Runs before the request is built, so a refused caller causes no node traffic.
  if (auto user = require_user(*state.jwt, headers); !user) return user.error().reply();
  GetRequest request;
  request.set_cf(body.cf);
  request.set_key(body.key);
  CallContext call = internal_call();
  auto answer = state.gateway_service->get(call, request);
  if (auto failed = failure(answer)) return *failed;
  json::Writer w;
  // "value" is written in both cases: a missing key answers 200 with {"found":false,"value":null},
  // while a stored empty value gives "" and found true.
  w.begin_object().key("found").value(answer->found()).key("value");
  if (answer->found()) {
    // JSON strings must be valid UTF-8, so bytes that are not get replaced and such a value does
    // not come back byte for byte.
    w.value(text::from_utf8_lossy(answer->value()));
  } else {
    w.null();
  }
  w.end_object();
  return HttpReply::json(std::move(w).take());
}

HttpReply kv_put(const MgmtState& state, const Headers& headers, const KvPutRequest& body) {
  if (auto user = require_user(*state.jwt, headers); !user) return user.error().reply();
  PutRequest request;
  request.set_cf(body.cf);
  request.set_key(body.key);
  request.set_value(body.value);
  CallContext call = internal_call();
  if (auto failed = failure(state.gateway_service->put(call, request))) return *failed;
  return HttpReply::empty(204);
}

HttpReply kv_delete(const MgmtState& state, const Headers& headers, const KvDeleteRequest& body) {
  if (auto user = require_user(*state.jwt, headers); !user) return user.error().reply();
  DeleteRequest request;
  request.set_cf(body.cf);
  request.set_key(body.key);
  CallContext call = internal_call();
  // The response's content is not read: 204 says that the call succeeded, not that the key
  // existed.
  if (auto failed = failure(state.gateway_service->delete_(call, request))) return *failed;
  return HttpReply::empty(204);
}

HttpReply kv_merge(const MgmtState& state, const Headers& headers, const KvMergeRequest& body) {
  if (auto user = require_user(*state.jwt, headers); !user) return user.error().reply();
  MergeRequest request;
  request.set_cf(body.cf);
  request.set_key(body.key);
  request.set_value(body.value);
  CallContext call = internal_call();
  // The merged value is not returned; a client that wants it must follow with kv_get.
  if (auto failed = failure(state.gateway_service->merge(call, request))) return *failed;
  return HttpReply::empty(204);
}

}  // namespace zududor::network::gateway_admin
