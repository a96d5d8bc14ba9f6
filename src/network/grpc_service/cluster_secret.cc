/*
 * Keeps one process-wide secret in an atomic shared pointer and applies it at both ends of a call.
 * The environment value is parsed, then stored; after that, attach_cluster_secret copies the
 * current value into a call's metadata, and cluster_secret_check turns it into a digest that admit
 * compares with what a caller sent. A check already made keeps its digest when the secret is later
 * replaced.
 */
#include "network/grpc_service/cluster_secret.h"

#include <atomic>
#include <cstdlib>

#include <fmt/format.h>
#include <grpcpp/client_context.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "util/logging/logging.h"

namespace zududor::network::grpc_service {

namespace {

constexpr std::string_view kLogTarget = "zududor::network::grpc_service";

// A function-local static is built on first use, so code running during static initialisation can
// call this too. It holds null until a secret is set.
std::atomic<std::shared_ptr<const std::string>>& process_secret() {
  static std::atomic<std::shared_ptr<const std::string>> secret;
  return secret;
}

std::array<unsigned char, 32> digest_of(std::string_view text) {
  std::array<unsigned char, 32> digest;
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> parse_cluster_secret(std::string_view value) {
  if (value.empty()) return std::nullopt;
  for (const char c : value) {
    // Bytes outside ASCII fail whichever way char is signed: 0xC3 is -61, below the space, or 195,
    // above '~'.
    if (c <= ' ' || c > '~') return std::unexpected(std::string("must be visible ASCII, without spaces"));
  }
  return std::string(value);
}

std::expected<void, std::string> use_cluster_secret_from_env() {
  const char* value = std::getenv(kClusterSecretSetting);
  // A string_view cannot be built from a null pointer, so an unset variable becomes the empty
  // text, which parses as no secret.
  auto secret = parse_cluster_secret(value == nullptr ? "" : value);
  if (!secret) return std::unexpected(fmt::format("invalid {}: {}", kClusterSecretSetting, secret.error()));
  if (*secret) {
    LOG_INFO("{} is set: internal calls carry it and internal services require it", kClusterSecretSetting);
  } else {
    LOG_INFO("{} is unset: internal services take calls from anyone who reaches them", kClusterSecretSetting);
  }
  // Also runs without a secret, and then clears one set earlier.
  set_cluster_secret(std::move(*secret));
  return {};
}

void set_cluster_secret(std::optional<std::string> secret) {
  process_secret().store(secret ? std::make_shared<const std::string>(std::move(*secret)) : nullptr);
}

std::shared_ptr<const std::string> cluster_secret() { return process_secret().load(); }

void attach_cluster_secret(grpc::ClientContext& context) {
  if (const auto secret = cluster_secret()) context.AddMetadata(kClusterSecretHeader, *secret);
}

ClusterSecretCheck::ClusterSecretCheck(std::string_view secret) : digest_(digest_of(secret)) {}

grpc::Status ClusterSecretCheck::admit(const std::multimap<grpc::string_ref, grpc::string_ref>& client_metadata) const {
  const auto sent = client_metadata.find(kClusterSecretHeader);
  if (sent == client_metadata.end()) {
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                        fmt::format("missing cluster secret: the call carries no {} header", kClusterSecretHeader));
  }
  // Hashing gives CRYPTO_memcmp two 32-byte inputs whatever the length of the header value.
  const auto digest = digest_of(std::string_view(sent->second.data(), sent->second.size()));
  if (CRYPTO_memcmp(digest.data(), digest_.data(), digest.size()) != 0) {
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                        fmt::format("wrong cluster secret in the {} header", kClusterSecretHeader));
  }
  return grpc::Status::OK;
}

std::optional<ClusterSecretCheck> cluster_secret_check() {
  const auto secret = cluster_secret();
  if (!secret) return std::nullopt;
  return ClusterSecretCheck(*secret);
}

}  // namespace zududor::network::grpc_service
