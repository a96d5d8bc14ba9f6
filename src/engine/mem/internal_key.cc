/*
 * Encodes a user key, sequence and value type into the on-disk internal key, decodes it again, and
 * orders entries in both forms. The sequence is stored complemented, so compare_internal_keys()
 * can rank two keys from their raw trailers without a full decode. mvcc_compare() must give the
 * same order as that encoded comparison, so a change to one belongs in both.
 */
#include "engine/mem/internal_key.h"

#include "util/coding.h"

namespace zududor::engine::mem {

namespace {

std::strong_ordering compare_bytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);  // char_traits<char>::compare is memcmp: unsigned bytes
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

}  // namespace

std::strong_ordering mvcc_compare(std::string_view a_user, std::uint64_t a_seq, ValueType a_type,
                                  std::string_view b_user, std::uint64_t b_seq, ValueType b_type) {
  if (auto c = compare_bytes(a_user, b_user); c != 0) return c;
  // The operands are swapped to sort descending: for one user key, sequence 9 comes before
  // sequence 5.
  if (auto c = b_seq <=> a_seq; c != 0) return c;
  return static_cast<std::uint8_t>(b_type) <=> static_cast<std::uint8_t>(a_type);
}

void InternalKey::encode_to(std::string& dst, std::string_view user_key, std::uint64_t sequence, ValueType type) {
  dst.append(user_key);
  // The shift drops the top eight bits of the complement, so a sequence above kMaxSequence would
  // lose its high bits. Sequence 5 with Put ends in the bytes FA 00 and sequence 6 in F9 00, which
  // puts the newer one first.
  coding::put_fixed64_be(dst, ((~sequence) << 8) | static_cast<std::uint8_t>(type));
}

std::string InternalKey::encode(std::string_view user_key, std::uint64_t sequence, ValueType type) {
  std::string out;
  out.reserve(user_key.size() + kInternalKeyTrailerSize);
  encode_to(out, user_key, sequence, type);
  return out;
}

Result<ParsedInternalKey> InternalKey::decode(std::string_view internal_key) {
  if (internal_key.size() < kInternalKeyTrailerSize) return fail(DBError::corruption("internal key too short"));
  const std::uint64_t trailer =
      coding::decode_fixed64_be(internal_key.data() + internal_key.size() - kInternalKeyTrailerSize);
  const auto type_byte = static_cast<std::uint8_t>(trailer & 0xFF);
  if (type_byte >= 4) return fail(DBError::corruption("invalid value type"));
  return ParsedInternalKey{extract_user_key(internal_key), (~trailer >> 8) & kMaxSequence,
                           static_cast<ValueType>(type_byte)};
}

std::strong_ordering compare_internal_keys(std::string_view a, std::string_view b) {
  if (auto c = compare_bytes(extract_user_key(a), extract_user_key(b)); c != 0) return c;
  // A key under 8 bytes has no trailer to read and counts wholly as user key, so on a tie the
  // shorter goes first: a bare "k" precedes "k" plus a trailer, 1 against 9.
  if (a.size() < kInternalKeyTrailerSize || b.size() < kInternalKeyTrailerSize) return a.size() <=> b.size();
  const std::uint64_t ta = coding::decode_fixed64_be(a.data() + a.size() - kInternalKeyTrailerSize);
  const std::uint64_t tb = coding::decode_fixed64_be(b.data() + b.size() - kInternalKeyTrailerSize);
  // Complemented sequences ascending is sequences descending; then the type byte descending.
  if (auto c = (ta >> 8) <=> (tb >> 8); c != 0) return c;
  return (tb & 0xFF) <=> (ta & 0xFF);
}

}  // namespace zududor::engine::mem
