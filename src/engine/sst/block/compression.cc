/*
 * Turns block contents into stored bytes and back, with a one-byte type naming the codec. On the
 * write side, compress maps the configured compression to its byte and fills the caller's scratch
 * string; on the read side, decompress dispatches on that byte and returns a new string. A caller
 * with its own memory asks recorded_length first and passes a buffer of that size to
 * decompress_into, sharing the Snappy and LZ4 decoders with decompress. The Zstandard contexts,
 * kept per thread, are the only state that outlives a call.
 */
#include "engine/sst/block/compression.h"

#include <fmt/format.h>
#include <lz4.h>
#include <snappy.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>

#include "util/coding.h"

namespace zududor::engine::sst::block {

namespace {

using util::CompressionType;

// Stored with each block and matched again when it is read, so changing a value leaves blocks
// already written unreadable.
constexpr std::uint8_t kTypeNone = 0;
constexpr std::uint8_t kTypeSnappy = 1;
constexpr std::uint8_t kTypeZlib = 2;
constexpr std::uint8_t kTypeLz4 = 4;
constexpr std::uint8_t kTypeZstd = 7;

// Levels matter only when writing: both formats decode without knowing them, so a new level leaves
// stored blocks readable.
constexpr int kZlibLevel = 6;
constexpr int kZstdLevel = 1;
// LZ4 cannot expand a block by more than 255 times (plus a few bytes of literals).
constexpr std::uint64_t kLz4MaxExpansion = 255;
// A Zstandard frame that records its size is decoded in one call into a buffer of that size,
// when the size is plausible; any other input is decoded as a stream whose buffer grows with
// the output actually produced. Plausible: at most 64 MiB, and no more than the input's blocks
// can produce (each block takes at least 3 input bytes and yields at most 128 KiB).
constexpr std::uint64_t kZstdMaxPresizedOutput = 64ULL << 20;
constexpr std::uint64_t kZstdMaxBlockOutput = 128ULL << 10;
// Smallest growth step of streamed output. The decoding loops add the larger of this and what they
// already hold, so a buffer that keeps filling goes 16 KiB, 32 KiB, 64 KiB.
constexpr std::size_t kStreamChunk = 16 * 1024;

struct ZstdCCtxDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct ZstdDCtxDeleter {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// Contexts are reused per thread: creating one per block costs more than compressing it.
ZSTD_CCtx* zstd_cctx() {
  thread_local std::unique_ptr<ZSTD_CCtx, ZstdCCtxDeleter> ctx(ZSTD_createCCtx());
  return ctx.get();
}
ZSTD_DCtx* zstd_dctx() {
  // Freed when the thread exits, so the raw pointer must stay on this thread. A decode that stops
  // halfway leaves its session in here, hence the resets in zstd_decompress.
  thread_local std::unique_ptr<ZSTD_DCtx, ZstdDCtxDeleter> ctx(ZSTD_createDCtx());
  return ctx.get();
}

// zlib leaves msg null for some codes, and zError then supplies the text: a cut-off stream gives
// "zlib inflate: buffer error".
std::string zlib_error(const char* what, int code, const z_stream& stream) {
  return fmt::format("zlib {}: {}", what, stream.msg != nullptr ? stream.msg : zError(code));
}

// Needs a single deflate call: deflateBound sizes `out` for the worst case, so Z_FINISH has room
// to reach Z_STREAM_END, and any other code is an error.
Status zlib_compress(std::string_view contents, std::string& out) {
  // avail_in is a uInt, so the cast below would silently drop the tail of a larger block.
  if (contents.size() > std::numeric_limits<uInt>::max()) return fail(DBError::io("zlib: block too large"));
  z_stream stream{};
  int rc = deflateInit(&stream, kZlibLevel);
  if (rc != Z_OK) return fail(DBError::io(zlib_error("deflateInit", rc, stream)));
  out.resize(deflateBound(&stream, static_cast<uLong>(contents.size())));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(contents.data()));
  stream.avail_in = static_cast<uInt>(contents.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  rc = deflate(&stream, Z_FINISH);
  const std::size_t produced = stream.total_out;
  const std::string error = rc == Z_STREAM_END ? std::string() : zlib_error("deflate", rc, stream);
  deflateEnd(&stream);
  if (!error.empty()) return fail(DBError::io(error));
  out.resize(produced);
  return {};
}

// The zlib format does not record the output length, so the output grows round by round until
// inflate reports Z_STREAM_END, and the unused tail is cut off last.
Result<std::string> zlib_decompress(std::string_view stored) {
  if (stored.size() > std::numeric_limits<uInt>::max()) return fail(DBError::io("zlib: block too large"));
  z_stream stream{};
  int rc = inflateInit(&stream);
  if (rc != Z_OK) return fail(DBError::io(zlib_error("inflateInit", rc, stream)));
  std::string out;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stored.data()));
  stream.avail_in = static_cast<uInt>(stored.size());
  do {
    // total_out counts over all rounds, so it marks where the next output goes. next_out is set
    // again each time because resize may move the string.
    const std::size_t used = stream.total_out;
    out.resize(used + std::max(kStreamChunk, used));
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    // avail_out is a uInt too; space beyond the clamp is offered in the next round.
    stream.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - used, std::numeric_limits<uInt>::max()));
    rc = inflate(&stream, Z_NO_FLUSH);
  } while (rc == Z_OK);
  const std::size_t produced = stream.total_out;
  // Input that ends before the stream does leaves inflate asking for more (Z_BUF_ERROR).
  const std::string error = rc == Z_STREAM_END ? std::string() : zlib_error("inflate", rc, stream);
  inflateEnd(&stream);
  if (!error.empty()) return fail(DBError::io(error));
  out.resize(produced);
  return out;
}

Status zstd_compress(std::string_view contents, std::string& out) {
  out.resize(ZSTD_compressBound(contents.size()));
  const std::size_t n = ZSTD_compressCCtx(zstd_cctx(), out.data(), out.size(), contents.data(), contents.size(), kZstdLevel);
  if (ZSTD_isError(n)) return fail(DBError::io(fmt::format("zstd compress: {}", ZSTD_getErrorName(n))));
  out.resize(n);
  return {};
}

Result<std::string> zstd_decompress(std::string_view stored) {
  ZSTD_DCtx* dctx = zstd_dctx();
  std::string out;
  const unsigned long long claimed = ZSTD_getFrameContentSize(stored.data(), stored.size());
  // For 300 stored bytes the limit is 101 blocks of 128 KiB, about 12.6 MiB; from 1533 bytes on,
  // the 64 MiB cap decides. A larger claim is not an error, it only sends the block to the stream
  // decoder.
  const std::uint64_t plausible = std::min(kZstdMaxPresizedOutput, (stored.size() / 3 + 1) * kZstdMaxBlockOutput);
  if (claimed != ZSTD_CONTENTSIZE_UNKNOWN && claimed != ZSTD_CONTENTSIZE_ERROR && claimed <= plausible) {
    out.resize(claimed);
    const std::size_t n = ZSTD_decompressDCtx(dctx, out.data(), out.size(), stored.data(), stored.size());
    if (!ZSTD_isError(n) && n == claimed) return out;
    // Several frames, or a frame that does not keep its word: decode as a stream below.
  }
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
  out.clear();
  ZSTD_inBuffer in{stored.data(), stored.size(), 0};
  std::size_t rc = 0;  // 0 at a frame boundary, otherwise more of the frame is expected
  // Input left at rc 0 starts another frame, whose output is appended. With the input used up, a
  // nonzero rc means output still to flush or a cut-off frame, and the no-progress test below ends
  // the second case.
  while (in.pos < in.size || rc != 0) {
    const std::size_t used = out.size();
    out.resize(used + std::max(kStreamChunk, used));
    ZSTD_outBuffer output{out.data() + used, out.size() - used, 0};
    const std::size_t consumed_before = in.pos;
    rc = ZSTD_decompressStream(dctx, &output, &in);
    // Cut back to the bytes written, so that out.size() is the true length both for the next round
    // and for the return.
    out.resize(used + output.pos);
    std::string error;
    if (ZSTD_isError(rc)) {
      error = ZSTD_getErrorName(rc);
    } else if (output.pos == 0 && in.pos == consumed_before) {
      error = "truncated frame";  // no progress: the input ends inside a frame
    }
    if (!error.empty()) {
      ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
      return fail(DBError::io(fmt::format("zstd decompress: {}", error)));
    }
  }
  return out;
}

// A Snappy element of n stored bytes yields at most 64 / 3 bytes per byte (a copy with a
// two-byte offset: three bytes for 64); the length varint yields nothing.
constexpr std::uint64_t kSnappyMaxExpansion = 22;

// Reads the length varint at the front and refuses one that is unreadable or above 22 times the
// stored size: 10 stored bytes may claim at most 220.
std::optional<std::size_t> snappy_length(std::string_view stored) {
  std::size_t length = 0;
  if (!snappy::GetUncompressedLength(stored.data(), stored.size(), &length)) return std::nullopt;
  if (length > stored.size() * kSnappyMaxExpansion) return std::nullopt;
  return length;
}

// The LZ4 length prefix, when the block behind it can expand to it.
std::optional<std::uint32_t> lz4_length(std::string_view stored) {
  if (stored.size() < 4) return std::nullopt;
  const std::uint32_t length = coding::decode_fixed32(stored.data());
  const std::size_t body = stored.size() - 4;
  // A body of 10 bytes may claim up to 10 x 255 + 16 = 2566 bytes. The second test keeps the
  // body's size within the int that LZ4_decompress_safe takes.
  if (length > body * kLz4MaxExpansion + 16 || body > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::nullopt;
  }
  return length;
}

// RawUncompress is given no output size and goes by the length recorded in `stored`, so `out` must
// have the size that snappy_length returned for these same bytes.
Status snappy_decompress_into(std::string_view stored, std::span<char> out) {
  // The decoder checks every write against the end of `out` and fails unless it fills it.
  if (!snappy::RawUncompress(stored.data(), stored.size(), out.data())) {
    return fail(DBError::corruption("snappy: corrupt input"));
  }
  return {};
}

// Call only after lz4_length has accepted `stored`: substr(4) throws when the input is shorter
// than the prefix.
Status lz4_decompress_into(std::string_view stored, std::span<char> out) {
  const std::string_view body = stored.substr(4);
  const int n = LZ4_decompress_safe(body.data(), out.data(), static_cast<int>(body.size()), static_cast<int>(out.size()));
  // Too short a result is corrupt as well: with a prefix of 100 and 90 bytes decoded, the last 10
  // bytes of `out` would not come from the block.
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) return fail(DBError::corruption("lz4: corrupt input"));
  return {};
}

Result<std::string> snappy_decompress(std::string_view stored) {
  const std::optional<std::size_t> length = snappy_length(stored);
  if (!length) return fail(DBError::corruption("snappy: corrupt input"));
  std::string out(*length, '\0');
  ZUDUDOR_TRY(snappy_decompress_into(stored, out));
  return out;
}

Result<std::string> lz4_decompress(std::string_view stored) {
  // lz4_length gives nullopt for this case too; testing it first gives a missing prefix its own
  // message.
  if (stored.size() < 4) return fail(DBError::corruption("lz4: missing length prefix"));
  const std::optional<std::uint32_t> length = lz4_length(stored);
  if (!length) return fail(DBError::corruption("lz4: length prefix exceeds what the block can hold"));
  std::string out(*length, '\0');
  ZUDUDOR_TRY(lz4_decompress_into(stored, out));
  return out;
}

}  // namespace

std::uint8_t compression_type_byte(CompressionType compression) {
  switch (compression) {
    case CompressionType::SnappyCompression: return kTypeSnappy;
    case CompressionType::ZlibCompression: return kTypeZlib;
    case CompressionType::Lz4Compression: return kTypeLz4;
    case CompressionType::ZstdCompression: return kTypeZstd;
    case CompressionType::NoCompression:
    case CompressionType::Bz2Compression: return kTypeNone;
  }
  return kTypeNone;
}

// The result is a view, into `scratch` for a codec and into `contents` for type 0, so the caller
// must be done with it before reusing either.
Result<CompressedBlock> compress(std::string_view contents, CompressionType compression, std::string& scratch) {
  const std::uint8_t type = compression_type_byte(compression);
  switch (type) {
    case kTypeSnappy:
      scratch.clear();
      snappy::Compress(contents.data(), contents.size(), &scratch);
      break;
    case kTypeZlib:
      ZUDUDOR_TRY(zlib_compress(contents, scratch));
      break;
    case kTypeLz4: {
      if (contents.size() > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) {
        return fail(DBError::corruption("lz4: block too large to compress"));
      }
      const int bound = LZ4_compressBound(static_cast<int>(contents.size()));
      scratch.resize(4 + static_cast<std::size_t>(bound));
      // An LZ4 block does not carry its uncompressed length, so the length goes in front, where
      // lz4_length reads it back.
      coding::encode_fixed32(scratch.data(), static_cast<std::uint32_t>(contents.size()));
      const int n = LZ4_compress_default(contents.data(), scratch.data() + 4, static_cast<int>(contents.size()), bound);
      if (n <= 0) return fail(DBError::corruption("lz4: compression failed"));
      scratch.resize(4 + static_cast<std::size_t>(n));
      break;
    }
    case kTypeZstd:
      ZUDUDOR_TRY(zstd_compress(contents, scratch));
      break;
    default:
      return CompressedBlock{contents, kTypeNone};
  }
  return CompressedBlock{scratch, type};
}

Result<std::string> decompress(std::string_view stored, std::uint8_t type) {
  switch (type) {
    case kTypeNone: return std::string(stored);
    case kTypeSnappy: return snappy_decompress(stored);
    case kTypeZlib: return zlib_decompress(stored);
    case kTypeLz4: return lz4_decompress(stored);
    case kTypeZstd: return zstd_decompress(stored);
    default: return fail(DBError::corruption(fmt::format("unknown compression type byte: 0x{:02x}", type)));
  }
}

// For zlib, Zstandard and type 0, nullopt says nothing about whether the block is valid;
// decompress handles those.
std::optional<std::size_t> recorded_length(std::string_view stored, std::uint8_t type) {
  switch (type) {
    case kTypeSnappy: return snappy_length(stored);
    case kTypeLz4: return lz4_length(stored);
    default: return std::nullopt;
  }
}

// Does not check the length itself: `stored` and `type` must be those recorded_length answered
// for. Types without a recorded length, type 0 included, end in the error.
Status decompress_into(std::string_view stored, std::uint8_t type, std::span<char> out) {
  switch (type) {
    case kTypeSnappy: return snappy_decompress_into(stored, out);
    case kTypeLz4: return lz4_decompress_into(stored, out);
    default: return fail(DBError::corruption(fmt::format("unknown compression type byte: 0x{:02x}", type)));
  }
}

}  // namespace zududor::engine::sst::block
