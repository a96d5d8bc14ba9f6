// Decoding any bytes as a wire-encoded batch is safe; a decoded batch re-encodes to bytes
// that decode to the same batch, and applying it to memtables works whatever it holds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "engine/mem/memtable_set.h"
#include "engine/wal/write_batch.h"

using namespace zududor::engine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // Any bytes as a batch body: the walk stays inside them.
  wal::BatchBodyReader body_reader(input);
  wal::BatchOp op;
  while (body_reader.next(op)) {
    if (op.key.data() < input.data() || op.key.data() + op.key.size() > input.data() + input.size()) std::abort();
  }

  const auto batch = wal::WriteBatch::decode_from_bytes(input);
  if (!batch) return 0;
  const auto again = wal::WriteBatch::decode_from_bytes(batch->encode_to_bytes());
  if (!again || again->body() != batch->body() || again->count() != batch->count() ||
      again->cf_ids() != batch->cf_ids() || again->size_estimate() != batch->size_estimate() ||
      again->all_puts() != batch->all_puts()) {
    std::abort();
  }
  std::uint32_t ops = 0;
  for (auto reader = batch->reader(); reader.next(op);) ++ops;
  if (ops != batch->count()) std::abort();

  const std::vector<std::uint32_t> cfs{0, 1};
  mem::MemTableSet set(1, cfs, 0);
  const auto applied = set.apply(*batch, 1);
  const bool only_known = std::all_of(batch->cf_ids().begin(), batch->cf_ids().end(), [](std::uint32_t cf) { return cf < 2; });
  if (applied.has_value() != only_known) std::abort();
  return 0;
}
