#include "network/gateway_admin/mgmt_router.h"

#include <charconv>
#include <functional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "metrics/exposition.h"
#include "network/gateway_admin/handlers.h"
#include "network/gateway_admin/static_ui.h"
#include "util/text.h"

namespace zududor::network::gateway_admin {

namespace {

// What a route's runner gets: the request and its decoded path parameter (if any).
using Runner = std::function<HttpReply(const MgmtState&, const httplib::Request&, const std::string& param)>;

struct Route {
  std::string_view method;
  std::string_view path;  // one segment may be ":name"
  Runner run;
};

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// Whether `path` fits `pattern`; the raw (still encoded) text of its parameter goes to `param`.
bool matches(std::string_view pattern, std::string_view path, std::string& param) {
  const auto want = segments(pattern);
  const auto have = segments(path);
  if (want.size() != have.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i].starts_with(':')) {
      if (have[i].empty()) return false;
      param = std::string(have[i]);
    } else if (want[i] != have[i]) {
      return false;
    }
  }
  return true;
}

std::expected<std::uint64_t, HttpError> parse_id(const std::string& text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::unexpected(HttpError{400, fmt::format("Invalid URL: Cannot parse `{}` to a `u64`", text)});
  }
  return value;
}

// Runners for each shape of route.
template <class F>
Runner plain(F f) {
  return [f](const MgmtState& s, const httplib::Request& r, const std::string&) { return f(s, r.headers); };
}
template <class Body, class F>
Runner with_body(F f) {
  return [f](const MgmtState& s, const httplib::Request& r, const std::string&) {
    auto body = decode_body<Body>(r);
    return body ? f(s, r.headers, *body) : body.error().reply();
  };
}
template <class F>
Runner with_name(F f) {
  return [f](const MgmtState& s, const httplib::Request& r, const std::string& name) { return f(s, r.headers, name); };
}
template <class Body, class F>
Runner with_id_and_body(F f) {
  return [f](const MgmtState& s, const httplib::Request& r, const std::string& param) {
    auto id = parse_id(param);
    if (!id) return id.error().reply();
    auto body = decode_body<Body>(r);
    return body ? f(s, r.headers, *id, *body) : body.error().reply();
  };
}

HttpReply metrics_raw(const MgmtState&) {
  return {200, metrics::gather_metrics(), "text/plain; version=0.0.4; charset=utf-8", {}};
}

std::vector<Route> route_table() {
  return {
      {"POST", "/api/v1/auth/login",
       [](const MgmtState& s, const httplib::Request& r, const std::string&) {
         auto body = decode_body<LoginRequest>(r);
         return body ? login(s, *body, r.remote_addr) : body.error().reply();
       }},
      {"GET", "/api/v1/admin/status", plain(admin_status)},
      {"GET", "/api/v1/admin/users", plain(admin_list_users)},
      {"POST", "/api/v1/admin/users", with_body<CreateUserRequest>(admin_create_user)},
      {"DELETE", "/api/v1/admin/users/:username", with_name(admin_delete_user)},
      {"GET", "/api/v1/admin/shards", plain(admin_list_shards)},
      {"GET", "/api/v1/admin/nodes", plain(admin_list_nodes)},
      {"GET", "/api/v1/admin/column-families", plain(admin_list_cfs)},
      {"POST", "/api/v1/admin/column-families", with_body<CreateCfRequest>(admin_create_cf)},
      {"DELETE", "/api/v1/admin/column-families/:name", with_name(admin_drop_cf)},
      {"GET", "/api/v1/admin/vector-indexes", plain(admin_list_vector_indexes)},
      {"GET", "/api/v1/admin/graph-indexes", plain(admin_list_graph_indexes)},
      {"POST", "/api/v1/admin/cluster/rebalance", plain(admin_rebalance)},
      {"POST", "/api/v1/admin/shards/:id/split", with_id_and_body<SplitShardRequest>(admin_split_shard)},
      {"POST", "/api/v1/admin/shards/:id/transfer-leader",
       with_id_and_body<TransferLeaderRequest>(admin_transfer_leader)},
      {"GET", "/api/v1/admin/stats", plain(admin_stats)},
      {"POST", "/api/v1/kv/put", with_body<KvPutRequest>(kv_put)},
      {"POST", "/api/v1/kv/get", with_body<KvGetRequest>(kv_get)},
      {"POST", "/api/v1/kv/delete", with_body<KvDeleteRequest>(kv_delete)},
      {"POST", "/api/v1/kv/merge", with_body<KvMergeRequest>(kv_merge)},
      {"GET", "/api/v1/metrics/raw",
       [](const MgmtState& s, const httplib::Request&, const std::string&) { return metrics_raw(s); }},
  };
}

void write_reply(HttpReply reply, httplib::Response& response) {
  response.status = reply.status;
  for (auto& [name, value] : reply.headers) response.set_header(name, value);
  if (!reply.content_type.empty()) response.set_content(std::move(reply.body), reply.content_type);
}

// The request body, at most kMaxBodyBytes of it once any content coding is undone, however
// it is framed: reading stops at the first byte past the limit (413). A Content-Length over
// the limit is refused by httplib before anything is read (it sets 413).
std::expected<std::string, HttpError> read_bounded_body(const httplib::ContentReader& reader,
                                                        const httplib::Response& response) {
  std::string body;
  bool too_long = false;
  const bool read = reader([&](const char* data, std::size_t size) {
    if (size > kMaxBodyBytes - body.size()) {
      too_long = true;
      return false;
    }
    body.append(data, size);
    return true;
  });
  if (too_long || response.status == 413) {
    return std::unexpected(HttpError{413, "Failed to buffer the request body: length limit exceeded"});
  }
  if (!read) return std::unexpected(HttpError{400, "Failed to buffer the request body: error reading a body from connection"});
  return body;
}

class Dispatcher {
 public:
  Dispatcher(MgmtState state, std::string ui_dir)
      : state_(std::move(state)), ui_dir_(std::move(ui_dir)), routes_(route_table()) {}

  void operator()(const httplib::Request& request, httplib::Response& response) const {
    const std::string_view target = request.target;
    const std::string_view path = target.substr(0, target.find('?'));
    const std::string_view method = request.method == "HEAD" ? std::string_view("GET") : request.method;
    std::vector<std::string_view> allowed;
    for (const Route& route : routes_) {
      std::string raw_param;
      if (!matches(route.path, path, raw_param)) continue;
      if (route.method != method) {
        allowed.push_back(route.method);
        continue;
      }
      const std::string param = percent_decode(raw_param);
      if (!text::is_valid_utf8(param)) {
        return write_reply(HttpReply::error(400, "Invalid URL: path parameter is not valid UTF-8"), response);
      }
      const MgmtState state = state_;  // each request works on its own copy
      return write_reply(route.run(state, request, param), response);
    }
    if (allowed.empty()) return serve_static_ui(ui_dir_, request, response);
    std::string allow;
    for (std::string_view m : allowed) {
      if (!allow.empty()) allow += ',';
      allow += m;
      if (m == "GET") allow += ",HEAD";
    }
    response.status = 405;
    response.set_header("Allow", allow);
  }

 private:
  MgmtState state_;
  std::string ui_dir_;
  std::vector<Route> routes_;
};

}  // namespace

std::unique_ptr<util::BoundedHttpServer> mgmt_router(MgmtState state, std::string ui_dir,
                                                     util::HttpServerLimits limits) {
  auto server = std::make_unique<util::BoundedHttpServer>(limits);
  auto dispatcher = std::make_shared<Dispatcher>(std::move(state), std::move(ui_dir));
  // httplib's own body reading bounds Content-Length alone: it would buffer a chunked body,
  // or a compressed one once expanded, whatever its size. The methods whose bodies httplib
  // reads therefore read them through read_bounded_body.
  const auto with_body = [dispatcher](const httplib::Request& request, httplib::Response& response,
                                      const httplib::ContentReader& reader) {
    auto body = read_bounded_body(reader, response);
    if (!body) {
      // What is left of the body is not read: the connection cannot carry another request.
      response.set_header("Connection", "close");
      return write_reply(body.error().reply(), response);
    }
    httplib::Request read = request;
    read.body = std::move(*body);
    (*dispatcher)(read, response);
  };
  // httplib refuses a POST without Content-Length (such as curl -X POST with no data) with 400
  // before any handler runs, and reads the body of a PRI request, without bound, although no
  // handler takes one. So only a request that announces a body and whose method has a body
  // route goes on to httplib; any other is dispatched here, its body (if any) left unread and
  // its connection closed after the answer.
  server->set_pre_routing_handler([dispatcher](const httplib::Request& request, httplib::Response& response) {
    const bool announces_body = request.has_header("Content-Length") || request.has_header("Transfer-Encoding");
    const std::string_view method = request.method;
    const bool body_route = method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
    if (announces_body && body_route) return httplib::Server::HandlerResponse::Unhandled;
    (*dispatcher)(request, response);
    if (announces_body) response.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  });
  const std::string any = ".*";
  server->Post(any, with_body);
  server->Put(any, with_body);
  server->Patch(any, with_body);
  server->Delete(any, with_body);
  server->set_payload_max_length(kMaxBodyBytes);
  return server;
}

}  // namespace zududor::network::gateway_admin
