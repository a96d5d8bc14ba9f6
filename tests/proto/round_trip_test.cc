// Every message type of the package, filled with seeded random contents: encoding writes
// fields in ascending number, decoding gives the message back, re-encoding gives the same
// bytes; unknown fields and over-long keys put between the fields change nothing; and
// corrupted encodings are either read consistently or refused with a decode error.
#include <random>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "network/grpc_service/codec.h"
#include "util/coding.h"
#include "wire_bytes.h"

namespace zududor::network::grpc_service {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

// Fills messages through protobuf reflection, then checks the codec against its own output.
// RandomFiller walks a message's descriptor and recurses into submessages; encode turns the result
// into bytes, split_fields cuts those into keys and values, and padded_key and unknown_field
// supply the noise for a second encoding of the same contents. The filler's one random engine also
// chooses the noise and the damage, so an added or removed draw changes everything generated after
// it. A failure repeats only while the order of types, rounds and draws stays the same.
class RandomFiller {
 public:
  explicit RandomFiller(std::uint64_t seed) : rng_(seed) {}

  // Recurses through set and add, which pass depth + 1 for a submessage and stop at depth 4, so
  // types that contain themselves still end. A field is skipped in one draw of three.
  void fill(Message& message, int depth) {
    const Descriptor& type = *message.GetDescriptor();
    for (int i = 0; i < type.field_count(); ++i) {
      const FieldDescriptor& field = *type.field(i);
      if (below(3) == 0) continue;  // leave some fields at their defaults
      if (field.is_repeated()) {
        // Draws 0 to 3 elements, so a repeated field that was not skipped can still end up empty.
        for (int n = static_cast<int>(below(4)); n > 0; --n) add(message, field, depth);
      } else {
        set(message, field, depth);
      }
    }
  }

  // The distribution includes both bounds, hence n - 1: below(4) gives 0 to 3. n must be at least
  // 1, as 0 would wrap to the full 64-bit range.
  std::uint64_t below(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
  std::uint64_t any() { return rng_(); }

 private:
  // Three draws of four hit a boundary, where varint lengths and sign handling are most likely to
  // go wrong. For unsigned types min is 0 as well, so about half of their values are zero.
  template <class T>
  T integer() {
    switch (below(4)) {
      case 0: return 0;
      case 1: return std::numeric_limits<T>::max();
      case 2: return std::numeric_limits<T>::min();
      default: return static_cast<T>(rng_());
    }
  }

  // Finite values only (a NaN never compares equal to itself), infinities included. -0.0 only
  // in repeated fields, which keep it; singular fields drop it (see the golden encodings).
  template <class T>
  T floating(bool negative_zero) {
    // Draws 4 and 5 both reach the default, so a third of the values are ordinary numbers. -0.0
    // equals 0.0 when messages are compared; only the comparison of re-encoded bytes notices a
    // lost sign.
    switch (below(6)) {
      case 0: return T(0);
      case 1: return negative_zero ? -T(0) : T(1);
      case 2: return std::numeric_limits<T>::infinity();
      case 3: return std::numeric_limits<T>::denorm_min();
      default: return static_cast<T>(std::uniform_real_distribution<double>(-1e6, 1e6)(rng_));
    }
  }

  std::string utf8_text() {
    static const char* const kPieces[] = {"a", "Z", "_", "0", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", " "};
    std::string text;
    // Appends whole pieces of one to four bytes, so a multi-byte character is never cut and the
    // text stays valid UTF-8, as string fields require.
    for (auto n = below(8); n > 0; --n) text += kPieces[below(std::size(kPieces))];
    return text;
  }

  std::string raw_bytes() {
    std::string bytes(below(12), '\0');
    // Each byte takes one of all 256 values, so zeros and invalid UTF-8 occur; this suits bytes
    // fields but not string fields.
    for (char& c : bytes) c = static_cast<char>(below(256));
    return bytes;
  }

  void set(Message& m, const FieldDescriptor& f, int depth) {
    const auto* r = m.GetReflection();
    switch (f.cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32: r->SetInt32(&m, &f, integer<std::int32_t>()); break;
      case FieldDescriptor::CPPTYPE_INT64: r->SetInt64(&m, &f, integer<std::int64_t>()); break;
      case FieldDescriptor::CPPTYPE_UINT32: r->SetUInt32(&m, &f, integer<std::uint32_t>()); break;
      case FieldDescriptor::CPPTYPE_UINT64: r->SetUInt64(&m, &f, integer<std::uint64_t>()); break;
      case FieldDescriptor::CPPTYPE_BOOL: r->SetBool(&m, &f, below(2) == 1); break;
      case FieldDescriptor::CPPTYPE_FLOAT: r->SetFloat(&m, &f, floating<float>(false)); break;
      case FieldDescriptor::CPPTYPE_DOUBLE: r->SetDouble(&m, &f, floating<double>(false)); break;
      case FieldDescriptor::CPPTYPE_STRING:
        // String and bytes fields share one C++ type, so only the declared type tells which
        // contents are allowed.
        r->SetString(&m, &f, f.type() == FieldDescriptor::TYPE_STRING ? utf8_text() : raw_bytes());
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        // MutableMessage makes the field present even if fill then sets nothing in it. At depth 4
        // it is not called, and the field stays absent.
        if (depth < 4) fill(*r->MutableMessage(&m, &f), depth + 1);
        break;
      case FieldDescriptor::CPPTYPE_ENUM: break;  // the package declares no enumerations
    }
  }

  void add(Message& m, const FieldDescriptor& f, int depth) {
    const auto* r = m.GetReflection();
    switch (f.cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32: r->AddInt32(&m, &f, integer<std::int32_t>()); break;
      case FieldDescriptor::CPPTYPE_INT64: r->AddInt64(&m, &f, integer<std::int64_t>()); break;
      case FieldDescriptor::CPPTYPE_UINT32: r->AddUInt32(&m, &f, integer<std::uint32_t>()); break;
      case FieldDescriptor::CPPTYPE_UINT64: r->AddUInt64(&m, &f, integer<std::uint64_t>()); break;
      case FieldDescriptor::CPPTYPE_BOOL: r->AddBool(&m, &f, below(2) == 1); break;
      case FieldDescriptor::CPPTYPE_FLOAT: r->AddFloat(&m, &f, floating<float>(true)); break;
      case FieldDescriptor::CPPTYPE_DOUBLE: r->AddDouble(&m, &f, floating<double>(true)); break;
      case FieldDescriptor::CPPTYPE_STRING:
        r->AddString(&m, &f, f.type() == FieldDescriptor::TYPE_STRING ? utf8_text() : raw_bytes());
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE: {
        // The element is added before the depth check, so at depth 4 it stays in the list as an
        // empty message, unlike a singular field, which is left absent.
        Message* element = r->AddMessage(&m, &f);
        if (depth < 4) fill(*element, depth + 1);
        break;
      }
      case FieldDescriptor::CPPTYPE_ENUM: break;
    }
  }

  std::mt19937_64 rng_;
};

// Key and value are kept apart so that a key can be lengthened without touching its value. Joining
// both for each field, in order, gives the encoding back.
struct TopLevelField {
  std::uint32_t number;
  std::string key;    // the key's bytes
  std::string value;  // the bytes after the key
};

// Splits an encoding that this codec wrote into its top-level fields.
std::vector<TopLevelField> split_fields(std::string_view bytes) {
  std::vector<TopLevelField> fields;
  while (!bytes.empty()) {
    // get_varint64 moves the view past what it reads, so the difference in size is the key's
    // length: 20 bytes before and 18 after mean a key of two bytes.
    const std::string_view before_key = bytes;
    const auto key = coding::get_varint64(bytes);
    if (!key) {
      ADD_FAILURE() << "unreadable key";
      return fields;
    }
    // The low three bits of a key are the wire type and the rest is the field number: 18 is field
    // 2 with wire type 2.
    TopLevelField field{static_cast<std::uint32_t>(*key >> 3), std::string(before_key.substr(0, before_key.size() - bytes.size())), {}};
    const std::string_view before_value = bytes;
    switch (*key & 7) {
      case 0: coding::get_varint64(bytes); break;
      case 1: bytes.remove_prefix(8); break;
      case 5: bytes.remove_prefix(4); break;
      case 2: {
        // Lengths are taken as they stand, so the input must be a whole, undamaged encoding. The
        // value stored below includes this length prefix.
        const auto length = coding::get_varint64(bytes);
        bytes.remove_prefix(static_cast<std::size_t>(*length));
        break;
      }
      default: ADD_FAILURE() << "unexpected wire type"; return fields;
    }
    field.value = std::string(before_value.substr(0, before_value.size() - bytes.size()));
    fields.push_back(std::move(field));
  }
  return fields;
}

// A key written with `extra` more bytes than it needs (at most ten bytes in all).
std::string padded_key(std::string key, std::size_t extra) {
  // Sets the continuation bit on the last byte, then adds zero payload bits, which leave the
  // number unchanged: 08 with extra 2 becomes 88 80 00, still 8. extra must be at least 1, or
  // extra - 1 wraps.
  key.back() = static_cast<char>(key.back() | 0x80);
  key.append(extra - 1, '\x80');
  key.push_back('\0');
  return key;
}

// One field unknown to every message of the package, of a random wire type.
std::string unknown_field(RandomFiller& random) {
  std::string out;
  // Numbers run from 1000 to 1999, so every key takes two bytes.
  const std::uint32_t number = 1000 + static_cast<std::uint32_t>(random.below(1000));
  switch (random.below(5)) {
    case 0:
      coding::put_varint32(out, number << 3);
      coding::put_varint64(out, random.any());
      break;
    case 1:
      coding::put_varint32(out, number << 3 | 1);
      coding::put_fixed64(out, random.any());
      break;
    case 2:
      coding::put_varint32(out, number << 3 | 2);
      coding::put_length_prefixed(out, "junk");
      break;
    case 3:
      coding::put_varint32(out, number << 3 | 5);
      coding::put_fixed32(out, static_cast<std::uint32_t>(random.any()));
      break;
    default:
      // A group carries no length: a reader must skip the fields inside, nested groups included,
      // until the end key with the same number.
      coding::put_varint32(out, number << 3 | 3);
      out += "\x08\x01\x4b\x4c";  // a varint and an empty group inside
      coding::put_varint32(out, number << 3 | 4);
      break;
  }
  return out;
}

// Lists the file's top-level types only; a type declared inside another is filled only where a
// field uses it.
std::vector<const Descriptor*> all_message_types() {
  std::vector<const Descriptor*> types;
  const auto& file = testing::proto_file();
  for (int i = 0; i < file.message_type_count(); ++i) types.push_back(file.message_type(i));
  return types;
}

TEST(RoundTrip, EveryMessageTypeWithRandomContents) {
  const auto types = all_message_types();
  // Adding or removing a top-level message fails here until the number is updated, so the loop
  // cannot silently cover fewer types.
  ASSERT_EQ(types.size(), 143u);
  RandomFiller random(20240601);
  for (const Descriptor* type : types) {
    SCOPED_TRACE(type->name());
    for (int round = 0; round < 40; ++round) {
      auto original = testing::new_message(type->name());
      random.fill(*original, 0);
      const auto bytes = encode(*original);
      ASSERT_TRUE(bytes);
      EXPECT_EQ(encoded_length(*original), bytes->size());

      const auto fields = split_fields(*bytes);
      // Equal numbers are allowed because the elements of an unpacked repeated field each have a
      // key of their own.
      for (std::size_t i = 1; i < fields.size(); ++i) EXPECT_LE(fields[i - 1].number, fields[i].number);

      auto decoded = testing::new_message(type->name());
      ASSERT_TRUE(decode_into(*bytes, *decoded));
      EXPECT_TRUE(MessageDifferencer::Equals(*original, *decoded));
      // Catches what the comparison of messages lets through, such as a changed sign of zero.
      EXPECT_EQ(*encode(*decoded), *bytes);

      // The same fields with unknown ones between them and keys padded to up to ten bytes.
      std::string noisy;
      for (const auto& field : fields) {
        if (random.below(2) == 0) noisy += unknown_field(random);
        // A varint has at most ten bytes. A one-byte key leaves room for 9, so the padding is 1 to
        // 9 bytes.
        const std::size_t room = 10 - field.key.size();
        noisy += random.below(3) == 0 ? padded_key(field.key, 1 + random.below(room)) : field.key;
        noisy += field.value;
      }
      if (random.below(2) == 0) noisy += unknown_field(random);
      auto from_noisy = testing::new_message(type->name());
      ASSERT_TRUE(decode_into(noisy, *from_noisy)) << testing::hex_of(noisy);
      EXPECT_TRUE(MessageDifferencer::Equals(*original, *from_noisy));
      // Equal bytes here mean that unknown fields were dropped and that padded keys were written
      // back in their shortest form.
      EXPECT_EQ(*encode(*from_noisy), *bytes);
    }
  }
}

// Damaged encodings: a decoder either refuses them with a decode error of its own texts, or
// reads a message that then encodes and decodes to itself.
TEST(RoundTrip, CorruptedEncodingsAreReadConsistentlyOrRefused) {
  RandomFiller random(777);
  int refused = 0;
  int accepted = 0;
  for (const Descriptor* type : all_message_types()) {
    SCOPED_TRACE(type->name());
    for (int round = 0; round < 60; ++round) {
      auto original = testing::new_message(type->name());
      random.fill(*original, 0);
      std::string bytes = *encode(*original);
      switch (random.below(4)) {
        case 0:
          // The mask is 1 to 255, never 0, so the chosen byte always changes.
          if (!bytes.empty()) bytes[random.below(bytes.size())] ^= static_cast<char>(1 + random.below(255));
          break;
        // The new length can equal the old one, so some rounds decode an undamaged encoding.
        case 1: bytes.resize(random.below(bytes.size() + 1)); break;
        case 2: bytes.insert(random.below(bytes.size() + 1), 1, static_cast<char>(random.below(256))); break;
        // Repeats a tail that may start in the middle of a field, giving either repeated fields or
        // a fragment that reads as something else.
        default: bytes += bytes.substr(random.below(bytes.size() + 1)); break;
      }
      auto decoded = testing::new_message(type->name());
      const auto result = decode_into(bytes, *decoded);
      if (!result) {
        ++refused;
        EXPECT_TRUE(result.error().to_string().starts_with("failed to decode Protobuf message: "));
        EXPECT_NE(result.error().description(), "message refused by the protobuf runtime") << testing::hex_of(bytes);
        continue;
      }
      ++accepted;
      // Compared with the second encoding rather than with the damaged bytes, which may hold
      // unknown fields or long keys that encoding does not write back. Comparing bytes also works
      // if the damage produced a NaN.
      const std::string again = *encode(*decoded);
      auto second = testing::new_message(type->name());
      ASSERT_TRUE(decode_into(again, *second));
      EXPECT_EQ(*encode(*second), again);
    }
  }
  // Both outcomes occur, so both paths were exercised.
  EXPECT_GT(refused, 100);
  EXPECT_GT(accepted, 100);
}

}  // namespace
}  // namespace zududor::network::grpc_service
