// Decoding a vector write batch must never crash, overread or allocate from an unchecked count,
// and whatever decodes must re-encode to exactly the bytes it was decoded from (the input up to
// the end of its last operation).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "engine/vector/write_batch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zududor::engine::vector::VectorWriteBatch;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto decoded = VectorWriteBatch::decode_from_bytes(input);
  if (!decoded) return 0;
  const std::string encoded = decoded->encode_to_bytes();
  if (!input.starts_with(encoded)) {
    std::fprintf(stderr, "re-encoding differs from the decoded bytes\n");
    std::abort();
  }
  return 0;
}
