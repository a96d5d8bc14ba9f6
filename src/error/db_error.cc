/*
 * Turns errors into text in two forms: a display form, a fixed prefix per kind followed by the
 * message, and a debug form, the kind's name around the quoted message. Each form starts from its
 * own switch over Kind, so a new kind needs a case in both kind_name and display_prefix.
 */
#include "error/db_error.h"

#include "util/text.h"

namespace zududor {

// The code is kept beside its text and takes part in equality, so for a non-zero code this error
// differs from one built from the same words alone.
DBError DBError::io(std::error_code ec) {
  DBError error(Kind::Io, ec.message());
  error.code_ = ec;
  return error;
}

std::string_view DBError::kind_name(Kind kind) {
  switch (kind) {
    case Kind::Io: return "Io";
    case Kind::Config: return "Config";
    case Kind::ColumnFamilyExists: return "ColumnFamilyExists";
    case Kind::UnknownColumnFamily: return "UnknownColumnFamily";
    case Kind::InvalidColumnFamily: return "InvalidColumnFamily";
    case Kind::InvalidKeyOrder: return "InvalidKeyOrder";
    case Kind::EmptyTable: return "EmptyTable";
    case Kind::Corruption: return "Corruption";
    case Kind::InvalidArgument: return "InvalidArgument";
    case Kind::NotFound: return "NotFound";
    case Kind::NoMergeOperator: return "NoMergeOperator";
    case Kind::MemTableBusy: return "MemTableBusy";
    case Kind::FileNotFound: return "FileNotFound";
    case Kind::Other: return "Other";
  }
  // Reached only for a value outside the enumerators, since each of them has a case above.
  return "Other";
}

static std::string_view display_prefix(DBError::Kind kind) {
  using Kind = DBError::Kind;
  switch (kind) {
    case Kind::Io: return "IO error: ";
    case Kind::Config: return "Config error: ";
    case Kind::ColumnFamilyExists: return "Column family exists: ";
    case Kind::UnknownColumnFamily: return "Unknown column family: ";
    case Kind::InvalidColumnFamily: return "Invalid column family: ";
    case Kind::InvalidKeyOrder: return "Invalid key order: ";
    case Kind::EmptyTable: return "Empty table: ";
    case Kind::Corruption: return "Corruption: ";
    case Kind::InvalidArgument: return "Invalid argument: ";
    case Kind::NotFound: return "Not found: ";
    case Kind::NoMergeOperator: return "No merge operator: ";
    case Kind::MemTableBusy: return "MemTable busy: ";
    case Kind::FileNotFound: return "File not found: ";
    case Kind::Other: return "Other: ";
  }
  return "Other: ";
}

// An empty message still yields the prefix, as in "Corruption: ".
std::string DBError::to_string() const {
  std::string out(display_prefix(kind_));
  out += message_;
  return out;
}

std::string DBError::debug() const {
  std::string out(kind_name(kind_));
  out += '(';
  out += text::debug_str(message_);
  out += ')';
  return out;
}

}  // namespace zududor
