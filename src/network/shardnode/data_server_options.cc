/*
 * Command-line arguments and environment variables become one validated set of start options, or a
 * text saying which setting is wrong. from_env picks the mode: META_SERVER leads to shard mode,
 * otherwise RAFT_NODE_ID leads to cluster mode, and with neither the node is standalone. The
 * helpers parse single settings and pass their refusals up unchanged, so the first bad value found
 * ends the start. Nothing is bound or dialled here; the addresses are only checked and stored.
 */
#include "network/shardnode/data_server_options.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "metrics/server.h"
#include "network/cartograph/cartograph_program.h"
#include "network/grpc_service/uri.h"
#include "util/env.h"
#include "util/text.h"

namespace zududor::network::shardnode {

namespace {

constexpr const char* kDefaultListenAddr = "0.0.0.0:7379";
constexpr const char* kDefaultRaftAddr = "0.0.0.0:7380";

using Refusal = std::unexpected<std::string>;

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, as an empty string matches everywhere.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A node id from `name`: nullopt when unset; a refusal naming the variable when malformed.
std::expected<std::optional<std::uint64_t>, std::string> node_id_var(const char* name) {
  const std::optional<std::string> text = env::var(name);
  if (!text) return std::nullopt;
  if (auto id = raft::parse_node_id(*text)) return id;
  return Refusal(fmt::format("invalid {}: {} is not an unsigned 64-bit decimal number", name, text::debug_str(*text)));
}

// The Raft settings of a group: the peers from `peers_var`, defaulting to this node alone at
// the listen address; the list must name the node.
std::expected<raft::RaftConfig, std::string> group_config(std::uint64_t node_id, const char* peers_var,
                                                          const std::string& listen_addr) {
  const std::string peers = env::var(peers_var).value_or(fmt::format("{}@{}", node_id, listen_addr));
  auto parsed = raft::RaftConfig::parse_peers(peers, node_id);
  if (!parsed) return Refusal(fmt::format("invalid {}: {}", peers_var, parsed.error()));
  raft::RaftConfig config;
  config.node_id = node_id;
  config.peers = std::move(*parsed);
  return config;
}

bool unspecified(const util::SocketAddr& addr) { return addr.ip == "0.0.0.0" || addr.ip == "::"; }

bool host_name(std::string_view host) {
  // The character is taken as unsigned because std::isalnum is undefined for negative values,
  // which a plain char can hold for non-ASCII bytes.
  return !host.empty() && std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '_';
  });
}

struct HostPort {
  std::string host;  // as written ("[::1]" keeps its brackets)
  std::uint16_t port = 0;
};

// "[http[s]://]host:port" with a host name, an IPv4 address or a bracketed IPv6 address.
std::expected<HostPort, std::string> parse_data_addr(std::string_view text) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (text.size() >= scheme.size() && std::equal(scheme.begin(), scheme.end(), text.begin(), [](char a, char b) {
          return a == std::tolower(static_cast<unsigned char>(b));
        })) {
      text.remove_prefix(scheme.size());
      break;
    }
  }
  // The last colon is the separator, because an IPv6 host has colons of its own: "[::1]:7379"
  // splits into "[::1]" and "7379".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Refusal("it names no port");
  HostPort parsed;
  const std::string_view port = text.substr(colon + 1);
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), parsed.port);
  // from_chars stops quietly at the first character that is not a digit, so the end check is what
  // refuses "7379x". A value such as 70000 does not fit the 16-bit port and sets ec, while 0
  // parses and needs its own test.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || parsed.port == 0) {
    return Refusal("its port is not a number from 1 to 65535");
  }
  parsed.host = std::string(text.substr(0, colon));
  // IP literals are tried before host names, because the brackets and colons of an IPv6 address
  // would fail host_name. The text still carries its port here, as the socket address parser gets
  // the whole of it.
  if (auto literal = util::parse_socket_addr(text)) {
    if (unspecified(*literal)) {
      return Refusal(fmt::format("it announces the unspecified address {}, which other nodes cannot reach",
                                 literal->v6 ? "::" : "0.0.0.0"));
    }
    return parsed;
  }
  if (!host_name(parsed.host)) return Refusal("its host is neither an IP address nor a host name");
  return parsed;
}

// Builds the shard-mode settings in a fixed order: the data address comes first because its port
// decides where the data plane listens and its host may be needed for the announced Raft address.
// The advertised overrides come last, so they replace values already derived.
std::expected<ShardMode, std::string> shard_mode(std::string meta_server, const std::string& listen_addr,
                                                 bool listen_addr_given) {
  ShardMode mode;
  mode.meta_server = std::move(meta_server);
  auto id = node_id_var("DATA_NODE_ID");
  if (!id) return Refusal(id.error());
  mode.node_id = id->value_or(1);

  const std::optional<std::string> data_addr = env::var("DATA_ADDR");
  mode.data_addr = data_addr.value_or(replace_all(listen_addr, "0.0.0.0", "127.0.0.1"));
  auto data = parse_data_addr(mode.data_addr);
  if (!data) {
    return Refusal(fmt::format("invalid DATA_ADDR: {}{}: {}; set DATA_ADDR to host:port as other nodes reach this one",
                               text::debug_str(mode.data_addr), data_addr ? "" : " (from the listen address)",
                               data.error()));
  }
  // The host part of the announced address is not used for listening: the server takes the
  // announced port on every IPv4 interface.
  mode.data_listen = util::SocketAddr{"0.0.0.0", data->port, false};
  // The ports are compared only when the listen address was given as an argument. Otherwise the
  // built-in port 7379 would clash with a DATA_ADDR that names another port.
  if (listen_addr_given) {
    auto listen = util::parse_socket_addr(listen_addr);
    if (listen && listen->port != data->port) {
      return Refusal(fmt::format(
          "invalid DATA_ADDR: {} announces port {}, but the listen address {} has port {}; the data-plane server "
          "listens on the announced port",
          text::debug_str(mode.data_addr), data->port, text::debug_str(listen_addr), listen->port));
    }
  }

  mode.raft_addr = env::var("RAFT_ADDR").value_or(kDefaultRaftAddr);
  auto raft = util::parse_socket_addr(mode.raft_addr);
  if (!raft) return Refusal(fmt::format("invalid RAFT_ADDR: {}: {}", text::debug_str(mode.raft_addr), raft.error()));
  // Port 0 asks the system to choose a port, so the announced address would not tell peers where
  // to connect.
  if (raft->port == 0) return Refusal(fmt::format("invalid RAFT_ADDR: {}: port 0", text::debug_str(mode.raft_addr)));
  mode.raft_listen = *raft;
  mode.announced_raft_addr = unspecified(*raft) ? fmt::format("{}:{}", data->host, raft->port) : mode.raft_addr;

  // Addresses announced in place of the derived ones: what peers and clients dial when they
  // reach this node through something in between (a proxy, a NAT, a load balancer).
  mode.announced_data_addr = mode.data_addr;
  // The pointers let one loop overwrite either field of mode. The listen addresses were fixed
  // above and stay as they are, so the advertised port may differ from the one listened on.
  for (auto [name, announced] : {std::pair{"DATA_ADVERTISE_ADDR", &mode.announced_data_addr},
                                 std::pair{"RAFT_ADVERTISE_ADDR", &mode.announced_raft_addr}}) {
    const std::optional<std::string> advertised = env::var(name);
    if (!advertised) continue;
    if (auto parsed = parse_data_addr(*advertised); !parsed) {
      return Refusal(fmt::format("invalid {}: {}: {}", name, text::debug_str(*advertised), parsed.error()));
    }
    *announced = *advertised;
  }
  return mode;
}

}  // namespace

std::expected<DataServerOptions, std::string> DataServerOptions::from_env(std::span<const std::string> args) {
  DataServerOptions options;
  options.data_dir = args.size() >= 1 ? args[0] : env::var("HOME").value_or("/tmp") + "/.zududor/data";
  options.listen_addr = args.size() >= 2 ? args[1] : kDefaultListenAddr;
  if (options.data_dir.empty()) return Refusal("invalid data directory: the first argument is empty");

  // In this branch RAFT_NODE_ID and META_NODE_ID are not read, so META_SERVER wins when several
  // are set.
  if (std::optional<std::string> meta_server = env::var("META_SERVER")) {
    // The catalogue client calls whatever it is given; a scheme-less address would fail every
    // call, and the node would retry its registration for ever.
    if (meta_server->empty()) return Refusal("invalid META_SERVER: empty; set it to http://host:port of the catalogue");
    for (std::size_t from = 0;;) {
      const std::size_t comma = meta_server->find(',', from);
      const std::string_view member = text::trim_whitespace(std::string_view(*meta_server).substr(
          from, comma == std::string::npos ? std::string::npos : comma - from));
      auto uri = grpc_service::parse_uri(member);
      if (!uri) return Refusal(fmt::format("invalid META_SERVER: {}: {}", text::debug_str(member), uri.error()));
      if (uri->scheme.empty() || uri->authority.empty()) {
        return Refusal(fmt::format("invalid META_SERVER: {} is not http://host:port", text::debug_str(member)));
      }
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
    auto mode = shard_mode(std::move(*meta_server), options.listen_addr, args.size() >= 2);
    if (!mode) return Refusal(mode.error());
    options.mode = std::move(*mode);
    return options;
  }

  // Standalone and cluster mode serve everything on the listen address.
  if (auto listen = util::parse_socket_addr(options.listen_addr); !listen) {
    return Refusal(fmt::format("invalid listen address {}: {}", text::debug_str(options.listen_addr), listen.error()));
  }
  auto raft_id = node_id_var("RAFT_NODE_ID");
  if (!raft_id) return Refusal(raft_id.error());
  auto meta_id = node_id_var("META_NODE_ID");
  if (!meta_id) return Refusal(meta_id.error());
  // The ids have two layers: a malformed one was refused above, and an empty optional means the
  // variable is unset. A catalogue id without a Raft id is refused instead of being ignored.
  if (!*raft_id) {
    if (*meta_id)
      return Refusal("invalid META_NODE_ID: a catalogue group is hosted only in cluster mode (RAFT_NODE_ID)");
    options.mode = StandaloneMode{};
    return options;
  }
  ClusterMode cluster;
  auto raft = group_config(**raft_id, "RAFT_PEERS", options.listen_addr);
  if (!raft) return Refusal(raft.error());
  cluster.raft_config = std::move(*raft);
  if (*meta_id) {
    // The catalogue group has its own id and peer list, but its default peer uses the same listen
    // address as the data group.
    auto meta = group_config(**meta_id, "META_PEERS", options.listen_addr);
    if (!meta) return Refusal(meta.error());
    cluster.meta_raft_config = std::move(*meta);
    auto initial_nodes = cartograph::initial_nodes_from_env();
    if (!initial_nodes) return Refusal(initial_nodes.error());
    cluster.meta_initial_nodes = *initial_nodes;
  }
  options.mode = std::move(cluster);
  return options;
}

util::ProgramUsage shardnode_usage() {
  // The defaults are filled in from the constants that from_env and shard_mode use, so the help
  // text follows when they change.
  std::string text = fmt::format(
      "usage: shardnode [DATA_DIR [LISTEN_ADDR]]\n"
      "  DATA_DIR             the node's data folder (default $HOME/.zududor/data)\n"
      "  LISTEN_ADDR          gRPC listen address (default {listen})\n"
      "environment:\n"
      "  META_SERVER          catalogue members http://host:port,...: shard mode (default unset)\n"
      "  DATA_NODE_ID         shard mode: this node's id (default 1)\n"
      "  DATA_ADDR            shard mode: the data-plane address announced (default LISTEN_ADDR, 0.0.0.0 as "
      "127.0.0.1)\n"
      "  RAFT_ADDR            shard mode: the shard Raft listen address (default {raft})\n"
      "  DATA_ADVERTISE_ADDR  shard mode: announced in place of DATA_ADDR (default unset)\n"
      "  RAFT_ADVERTISE_ADDR  shard mode: announced in place of RAFT_ADDR (default unset)\n"
      "  RAFT_NODE_ID         without META_SERVER: this member's id in a static Raft cluster (default unset: "
      "standalone)\n"
      "  RAFT_PEERS           cluster mode: id@host:port,... (default this node alone at LISTEN_ADDR)\n"
      "  META_NODE_ID         cluster mode: host a catalogue group as this member (default unset)\n"
      "  META_PEERS           the catalogue group: id@host:port,... (default this node alone at LISTEN_ADDR)\n",
      fmt::arg("listen", kDefaultListenAddr), fmt::arg("raft", kDefaultRaftAddr));
  text += util::shared_settings_usage(metrics::kDefaultMetricsAddr);
  return util::ProgramUsage{"shardnode", 2, std::move(text)};
}

}  // namespace zududor::network::shardnode
