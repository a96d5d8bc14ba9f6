/*
 * Turns a password into a self-describing text record and checks a candidate password against such
 * a record. Both directions go through derive, so making a hash and checking one run the same
 * PBKDF2 call; they differ only in where the salt and the rounds come from: new random bytes and
 * the caller's count, or the fields of the stored text. to_hex and from_hex carry the binary
 * fields to and from that text. Calls share no state.
 */
#include "network/auth/password.h"

#include <array>
#include <charconv>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace zududor::network::auth {

namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;

// The high four bits come first, so the byte 0x3f becomes "3f"; from_hex reads pairs in the same
// order.
std::string to_hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// The exact length is checked before anything is read, which keeps the pointers of the loop inside
// `text`: for a 16-byte salt only 32 characters pass.
template <std::size_t N>
std::optional<std::array<unsigned char, N>> from_hex(std::string_view text) {
  if (text.size() != N * 2) return std::nullopt;
  std::array<unsigned char, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, value, 16);
    // from_chars succeeds as soon as one digit is read and stops at the first character that is
    // not one: "4g" yields 4 with `end` one short. The test of `end` refuses such a pair.
    if (ec != std::errc() || end != text.data() + 2 * i + 2) return std::nullopt;
    out[i] = static_cast<unsigned char>(value);
  }
  return out;
}

// `salt` must point to at least kSaltBytes bytes, as its length is not passed along.
std::array<unsigned char, kHashBytes> derive(std::string_view password, const unsigned char* salt, std::uint32_t iterations) {
  std::array<unsigned char, kHashBytes> out{};
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, static_cast<int>(kSaltBytes),
                        static_cast<int>(iterations), EVP_sha256(), static_cast<int>(out.size()), out.data()) != 1) {
    // Only an allocation failure inside OpenSSL gets here; a zero hash would match nothing
    // stored, but carrying on without a hash is not sound either.
    std::abort();
  }
  return out;
}

}  // namespace

std::string hash_password(std::string_view password, std::uint32_t iterations) {
  std::array<unsigned char, kSaltBytes> salt{};
  // Without random bytes the salt would stay all zeros and be the same for each hash, so the
  // process ends instead.
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) std::abort();
  const auto hash = derive(password, salt.data(), iterations);
  return fmt::format("{}${}${}${}", kScheme, iterations, to_hex(salt.data(), salt.size()), to_hex(hash.data(), hash.size()));
}

bool verify_password_hash(std::string_view password, std::string_view stored) {
  // scheme $ iterations $ salt $ hash
  std::array<std::string_view, 4> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The last field takes the rest of the text. After a separator is found `start` is at most
    // stored.size(), so substr stays in range even when the text ends in "$".
    const std::size_t end = i + 1 < parts.size() ? stored.find('$', start) : stored.size();
    if (end == std::string_view::npos) return false;
    parts[i] = stored.substr(start, end - start);
    start = end + 1;
  }
  if (parts[0] != kScheme || parts[3].find('$') != std::string_view::npos) return false;
  std::uint32_t iterations = 0;
  const auto [end, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), iterations);
  // The whole field must be digits, so "600000x" is refused. The upper bound keeps the cast to int
  // in derive from turning negative.
  if (ec != std::errc() || end != parts[1].data() + parts[1].size() || iterations == 0 ||
      iterations > static_cast<std::uint32_t>(INT32_MAX)) {
    return false;
  }
  const auto salt = from_hex<kSaltBytes>(parts[2]);
  const auto expected = from_hex<kHashBytes>(parts[3]);
  if (!salt || !expected) return false;
  const auto actual = derive(password, salt->data(), iterations);
  return CRYPTO_memcmp(actual.data(), expected->data(), kHashBytes) == 0;
}

}  // namespace zududor::network::auth
