// PING, ECHO, QUIT, SELECT, HELLO, COMMAND, CLIENT, INFO and AUTH: answered by the endpoint
// itself so that common clients and libraries can connect; none of them stores anything.
#include <array>

#include "network/redis_service/handlers.h"
#include "network/redis_service/resp.h"

namespace zududor::network::redis_service {

namespace {

// Each section ends with an empty line, so build_info can join them without adding a separator.
constexpr std::string_view kServerSection =
    "# Server\r\nredis_version:7.0.0\r\nredis_mode:standalone\r\nzududor_version:0.1.0\r\n"
    "arch_bits:64\r\ntcp_port:6379\r\nexecutable:zududor-gateway\r\n\r\n";
constexpr std::string_view kClientsSection = "# Clients\r\nconnected_clients:1\r\n\r\n";
constexpr std::string_view kMemorySection = "# Memory\r\nused_memory:0\r\n\r\n";
constexpr std::string_view kKeyspaceSection = "# Keyspace\r\n\r\n";

}  // namespace

// Matches lower-case names only, so info() lowers its argument first; a name that matches none
// gives all four sections in turn.
std::string build_info(std::string_view section) {
  if (section == "server") return std::string(kServerSection);
  if (section == "clients") return std::string(kClientsSection);
  if (section == "memory") return std::string(kMemorySection);
  if (section == "keyspace") return std::string(kKeyspaceSection);
  std::string all;
  for (const auto part : {kServerSection, kClientsSection, kMemorySection, kKeyspaceSection}) all += part;
  return all;
}

namespace handlers {

// args[0] is the command name, so a bare PING has size 1 and gets +PONG, while "PING hi" gets "hi"
// back as a bulk string.
std::string ping(const Command& args, const CommandEnv&, Session&) {
  return args.size() > 1 ? resp_bulk(args[1]) : std::string(kPong);
}

std::string echo(const Command& args, const CommandEnv&, Session&) { return resp_bulk(args[1]); }

std::string quit(const Command&, const CommandEnv&, Session&) { return std::string(kOk); }

std::string select(const Command& args, const CommandEnv&, Session&) {
  // A failed parse compares unequal to 0u, so "abc" is refused with the same text as "1".
  return parse_unsigned(args[1]) == 0u ? std::string(kOk) : resp_error("DB index is out of range");
}

std::string hello(const Command& args, const CommandEnv&, Session&) {
  if (args.size() > 1) {
    const auto version = parse_unsigned(args[1]);
    // HELLO 3 is refused here, while HELLO 2, and an argument that does not parse, go on to the
    // reply below, which names protocol 2.
    if (version && *version <= UINT32_MAX && *version >= 3) {
      return "-NOPROTO sorry this protocol version is not supported\r\n";
    }
  }
  // RESP2 has no map type, so the five pairs go out as a flat array of ten replies, each name
  // followed by its value.
  const std::array<std::string, 10> map = {
      resp_bulk("server"), resp_bulk("zududor"),    resp_bulk("version"), resp_bulk("0.1.0"),
      resp_bulk("proto"),  resp_integer(2),         resp_bulk("mode"),    resp_bulk("standalone"),
      resp_bulk("role"),   resp_bulk("master")};
  return resp_array(map);
}

std::string command(const Command& args, const CommandEnv&, Session&) {
  const std::string sub = args.size() > 1 ? upper_word(args[1]) : std::string();
  if (sub == "DOCS" || sub == "INFO" || sub == "GETKEYS") return std::string(kEmptyArray);
  return resp_integer(25);
}

std::string client(const Command& args, const CommandEnv&, Session&) {
  const std::string sub = args.size() > 1 ? upper_word(args[1]) : std::string();
  if (sub == "ID") return resp_integer(0);
  if (sub == "GETNAME") return std::string(kNullBulk);
  // Other subcommands, SETNAME for instance, are acknowledged without effect, so a client that
  // sends them while connecting can go on.
  return std::string(kOk);
}

std::string info(const Command& args, const CommandEnv&, Session&) {
  return resp_bulk(build_info(args.size() > 1 ? lower_word(args[1]) : std::string()));
}

std::string auth(const Command& args, const CommandEnv& env, Session& session) {
  if (!env.check_token) return resp_error("AUTH not supported; use JWT on the gRPC interface");
  if (args.size() < 2) return resp_error("wrong number of arguments for 'AUTH'");
  if (args.size() > 3) return resp_error("syntax error");
  // The token is the last argument in both accepted forms, "AUTH token" and "AUTH user token"; the
  // user name is not looked at.
  const auto checked = env.check_token(args.back());
  if (!checked) return resp_error_with("WRONGPASS", checked.error());
  // A failed check returns before this line, so it leaves the session's state as it was.
  session.authenticated = true;
  return std::string(kOk);
}

}  // namespace handlers
}  // namespace zududor::network::redis_service
