/*
 * Decodes length-prefixed fields from a buffer through a cursor the caller owns, so consecutive
 * calls walk a record field by field.
 */
#include "engine/wal/format.h"

#include "util/coding.h"
#include "util/text.h"

namespace zududor::engine::wal {

Result<std::string> read_bytes(std::string_view data, std::size_t& pos) {
  // Testing pos first keeps the unsigned subtraction from wrapping to a huge count when pos lies
  // past the end.
  if (pos > data.size() || data.size() - pos < 4) return fail(DBError::corruption("unexpected eof"));
  const std::uint32_t len = coding::decode_fixed32(data.data() + pos);
  pos += 4;
  if (data.size() - pos < len) return fail(DBError::corruption("unexpected eof"));
  std::string out(data.substr(pos, len));
  pos += len;
  return out;
}

Result<std::string> read_string(std::string_view data, std::size_t& pos) {
  ZUDUDOR_ASSIGN_OR_RETURN(std::string bytes, read_bytes(data, pos));
  if (!text::is_valid_utf8(bytes)) return fail(DBError::corruption("invalid UTF-8 in string field"));
  return bytes;
}

}  // namespace zududor::engine::wal
