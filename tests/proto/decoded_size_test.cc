// What a checked message says it will take in memory once built, against what libprotobuf's
// own accounting finds in the built message: never less, and not wildly more, for messages of
// small and large fields, nested messages and repeated numbers packed or not.
#include <gtest/gtest.h>

#include "network/grpc_service/codec.h"
#include "wire_bytes.h"

namespace zududor::network::grpc_service {
namespace {

template <class M>
void expect_estimate_bounds(const std::string& bytes) {
  auto checked = check_message(schema_for(*M::descriptor()), bytes);
  ASSERT_TRUE(checked.has_value()) << checked.error().to_string();
  M built;
  ASSERT_TRUE(build_message(*checked, built));
  const std::size_t used = built.SpaceUsedLong();
  const std::size_t estimate = checked->verdict.decoded_bytes;
  EXPECT_GE(estimate, used);
  // The estimate adds the allocator's block headers and the arrays' room to grow.
  EXPECT_LE(estimate, 2 * used + 256);
}

BatchWriteRequest batch(int entries, std::size_t key_bytes, std::size_t value_bytes) {
  BatchWriteRequest request;
  for (int i = 0; i < entries; ++i) {
    WriteEntry* entry = request.add_entries();
    entry->set_key(std::string(key_bytes, 'k'));
    entry->set_value(std::string(value_bytes, 'v'));
  }
  return request;
}

TEST(DecodedSize, EstimateBoundsTheBuiltMessage) {
  struct Case {
    const char* name;
    BatchWriteRequest request;
  };
  const std::vector<Case> cases = {
      {"no entries", batch(0, 0, 0)},
      {"empty entries", batch(10000, 0, 0)},
      {"short keys and values, kept inside their strings", batch(10000, 10, 4)},
      {"long keys and values", batch(1000, 100, 3000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_estimate_bounds<BatchWriteRequest>(*encode(c.request));
  }

  VectorBatchPutRequest vectors;
  vectors.set_index_name("embeddings");
  for (int i = 0; i < 100; ++i) {
    VectorBatchPutEntry* entry = vectors.add_vectors();
    entry->set_vector_id(i);
    for (int d = 0; d < 768; ++d) entry->add_vector(static_cast<float>(d));
  }
  expect_estimate_bounds<VectorBatchPutRequest>(*encode(vectors));

  VectorBatchDeleteRequest ids;
  for (std::uint64_t id = 0; id < 100000; ++id) ids.add_vector_ids(id * 1000);
  expect_estimate_bounds<VectorBatchDeleteRequest>(*encode(ids));
}

TEST(DecodedSize, UnpackedRepeatedNumbersAreCountedOneByOne) {
  // Field 2 of VectorBatchDeleteRequest written 10000 times as a lone varint: 2 bytes each.
  std::string bytes;
  for (int i = 0; i < 10000; ++i) bytes += testing::bytes_from_hex("10 07");
  expect_estimate_bounds<VectorBatchDeleteRequest>(bytes);
}

TEST(DecodedSize, EmptyNestedMessagesTakeFarMoreThanTheirBytes) {
  // Two bytes each on the wire: the object and its slot are what a server must budget for.
  std::string bytes;
  for (int i = 0; i < 10000; ++i) bytes += testing::bytes_from_hex("0a 00");
  auto checked = check_message(schema_for(*BatchWriteRequest::descriptor()), bytes);
  ASSERT_TRUE(checked.has_value());
  EXPECT_GE(checked->verdict.decoded_bytes, 20 * bytes.size());
  expect_estimate_bounds<BatchWriteRequest>(bytes);
}

}  // namespace
}  // namespace zududor::network::grpc_service
