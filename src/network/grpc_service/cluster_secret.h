// The cluster secret: a shared word that every internal call of a cluster carries, so that the
// internal services (storage nodes' data plane and Raft, the catalogue and its Raft) refuse
// callers that do not know it.
//
// Each program takes the secret once, at start, from ZUDUDOR_CLUSTER_SECRET
// (use_cluster_secret_from_env); unset or empty, the process has none and nothing changes.
// With a secret:
// - every call the process makes (client_call.h) carries it in the request header
//   kClusterSecretHeader;
// - every server made for the cluster's callers (configured_server.h) refuses a call without
//   it, or with another value, before reading the request: UNAUTHENTICATED with a text that
//   says what is missing, never a value.
// The secret travels in the clear on plaintext connections: it keeps out callers that do not
// know it, not eavesdroppers on the network between the programs.
#pragma once

#include <array>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>
#include <grpcpp/support/string_ref.h>

namespace grpc {
class ClientContext;
}  // namespace grpc

namespace zududor::network::grpc_service {

inline constexpr const char* kClusterSecretSetting = "ZUDUDOR_CLUSTER_SECRET";
inline constexpr const char* kClusterSecretHeader = "x-zududor-cluster-secret";

// The secret in `value`, or why it cannot be one: a secret is visible ASCII (no spaces or
// control characters), as it must pass unchanged as a header value. Empty: no secret.
std::expected<std::optional<std::string>, std::string> parse_cluster_secret(std::string_view value);

// Reads ZUDUDOR_CLUSTER_SECRET and makes it the process's secret (set_cluster_secret); the
// refusal text of parse_cluster_secret, naming the setting, when it is unusable.
std::expected<void, std::string> use_cluster_secret_from_env();

// Sets the secret the process's calls carry and its cluster servers made from now on require;
// std::nullopt: none. Safe from any thread; calls already started keep what they sent.
void set_cluster_secret(std::optional<std::string> secret);

// The process's secret, or nullptr.
std::shared_ptr<const std::string> cluster_secret();

// Adds the process's secret, when it has one, to the request headers of `context`.
void attach_cluster_secret(grpc::ClientContext& context);

// What a server requires of its callers: the secret's digest, so that checking a call takes
// the same time whatever the caller sent and wherever it differs.
class ClusterSecretCheck {
 public:
  explicit ClusterSecretCheck(std::string_view secret);

  // OK when `client_metadata` carries the secret (the first kClusterSecretHeader counts);
  // UNAUTHENTICATED otherwise.
  grpc::Status admit(const std::multimap<grpc::string_ref, grpc::string_ref>& client_metadata) const;

 private:
  std::array<unsigned char, 32> digest_;
};

// The check of the process's secret, or std::nullopt when it has none.
std::optional<ClusterSecretCheck> cluster_secret_check();

}  // namespace zududor::network::grpc_service
