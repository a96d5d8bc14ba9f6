/*
 * Checks how the buffer combines writes before they are handed on as one sorted snapshot by
 * contents(). A put and a delete of the same id override each other for reads, while the snapshot
 * keeps more: deletions of ids that were put again, and codes without a vector.
 */
#include "engine/vector/mem_buffer.h"

#include <gtest/gtest.h>

namespace zududor::engine::vector {
namespace {

using Vec = std::vector<float>;

TEST(VectorMemBufferTest, PutsAndDeletesExcludeEachOther) {
  VectorMemBuffer buffer;
  buffer.put_vector(7, Vec{1, 2});
  buffer.put_code(7, 3, {9});
  buffer.delete_vector(7);
  EXPECT_EQ(buffer.get_vector(7), std::nullopt);
  EXPECT_TRUE(buffer.is_deleted(7));
  // Deleted is distinct from Absent, which an id never written gets below.
  EXPECT_EQ(buffer.lookup_vector(7).state, VectorLookup::State::Deleted);
  EXPECT_TRUE(buffer.contents().codes.empty());  // the delete took the code along

  buffer.put_vector(7, Vec{3, 4});
  EXPECT_FALSE(buffer.is_deleted(7));
  EXPECT_EQ(buffer.get_vector(7), Vec({3, 4}));
  EXPECT_EQ(buffer.lookup_vector(7).vector, Vec({3, 4}));

  // A code put after a delete is kept, and so is the deletion.
  buffer.delete_vector(8);
  buffer.put_code(8, 3, {1, 1});
  EXPECT_TRUE(buffer.is_deleted(8));
  const LayerContents contents = buffer.contents();
  // Only the code of 8 remains; putting 7 again didn't bring back its code.
  ASSERT_EQ(contents.codes.size(), 1u);
  EXPECT_EQ(contents.codes[0].id, 8u);
  // 7 was put again, yet its deletion still hides its older code in the files.
  EXPECT_EQ(contents.deleted, (std::vector<std::uint64_t>{7, 8}));
  // Unlike the snapshot's list, this one leaves out 7, which has a live vector again.
  EXPECT_EQ(buffer.deleted_ids(), (std::vector<std::uint64_t>{8}));
  EXPECT_EQ(buffer.lookup_vector(99).state, VectorLookup::State::Absent);
}

TEST(VectorMemBufferTest, ContentsSortVectorsAndGiveThemTheirCodesCluster) {
  VectorMemBuffer buffer;
  buffer.put_vector(2, Vec{2});
  buffer.put_vector(1, Vec{1});
  buffer.put_code(2, 5, {7});
  buffer.put_code(4, 6, {8});  // a code without a vector
  buffer.put_meta("b", "1");
  buffer.put_meta("a", "2");
  buffer.put_meta("b", "3");
  EXPECT_EQ(buffer.vector_count(), 2u);
  EXPECT_EQ(buffer.get_meta("b"), "3");

  const LayerContents contents = buffer.contents();
  ASSERT_EQ(contents.vectors.size(), 2u);
  EXPECT_EQ(contents.vectors[0].id, 1u);
  // Id 1 has no code, so its cluster falls back to 0; id 2 takes 5 from its code.
  EXPECT_EQ(contents.vectors[0].cluster_id, 0u);
  EXPECT_EQ(contents.vectors[1].id, 2u);
  EXPECT_EQ(contents.vectors[1].cluster_id, 5u);
  ASSERT_EQ(contents.codes.size(), 2u);
  EXPECT_EQ(contents.codes[1].cluster_id, 6u);
  EXPECT_EQ(contents.metadata, (std::vector<std::pair<std::string, std::string>>{{"a", "2"}, {"b", "3"}}));

  // Results follow the order of the request, and the unknown id 3 is left out.
  const std::vector<std::uint64_t> ids{3, 2, 1};
  const auto found = buffer.get_vectors(ids);
  EXPECT_EQ(found, (std::vector<std::pair<std::uint64_t, Vec>>{{2, {2}}, {1, {1}}}));
}

}  // namespace
}  // namespace zududor::engine::vector
