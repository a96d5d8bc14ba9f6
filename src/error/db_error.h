// DBError: the one error type of the storage engines, and Result<T>.
//
// Every fallible storage operation returns its value or a DBError. An error is a variant
// (one of fourteen, in fixed order) and one payload text. Display texts are fixed per
// variant ("Corruption: {}"); remote callers only ever see the display text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace zududor {

class DBError {
 public:
  enum class Kind : std::uint8_t {
    Io = 0,
    Config = 1,
    ColumnFamilyExists = 2,
    UnknownColumnFamily = 3,
    InvalidColumnFamily = 4,
    InvalidKeyOrder = 5,
    EmptyTable = 6,
    Corruption = 7,
    InvalidArgument = 8,
    NotFound = 9,
    NoMergeOperator = 10,
    MemTableBusy = 11,
    FileNotFound = 12,
    Other = 13,
  };

  DBError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  // An operating-system I/O error; the payload is the system's own description.
  static DBError io(std::error_code ec);
  static DBError io_errno(int errno_value) { return io(std::error_code(errno_value, std::system_category())); }
  // An I/O failure described in words (a failed zlib or zstd stream, a short read).
  static DBError io(std::string description) { return {Kind::Io, std::move(description)}; }
  static DBError config(std::string m) { return {Kind::Config, std::move(m)}; }
  static DBError column_family_exists(std::string m) { return {Kind::ColumnFamilyExists, std::move(m)}; }
  static DBError unknown_column_family(std::string m) { return {Kind::UnknownColumnFamily, std::move(m)}; }
  static DBError invalid_column_family(std::string m) { return {Kind::InvalidColumnFamily, std::move(m)}; }
  static DBError invalid_key_order(std::string m) { return {Kind::InvalidKeyOrder, std::move(m)}; }
  static DBError empty_table(std::string m) { return {Kind::EmptyTable, std::move(m)}; }
  static DBError corruption(std::string m) { return {Kind::Corruption, std::move(m)}; }
  static DBError invalid_argument(std::string m) { return {Kind::InvalidArgument, std::move(m)}; }
  static DBError not_found(std::string m) { return {Kind::NotFound, std::move(m)}; }
  static DBError no_merge_operator(std::string m) { return {Kind::NoMergeOperator, std::move(m)}; }
  static DBError memtable_busy(std::string m) { return {Kind::MemTableBusy, std::move(m)}; }
  static DBError file_not_found(std::string m) { return {Kind::FileNotFound, std::move(m)}; }
  static DBError other(std::string m) { return {Kind::Other, std::move(m)}; }

  Kind kind() const { return kind_; }
  bool is(Kind kind) const { return kind_ == kind; }
  // The payload's own display text (the placeholder of the display text).
  const std::string& message() const { return message_; }
  // For Io errors built from a system error: the error code; empty otherwise.
  std::error_code code() const { return code_; }

  // "Corruption: unexpected eof", "IO error: No such file or directory", ...
  std::string to_string() const;
  // The variant name and the quoted payload: Other("x").
  std::string debug() const;
  static std::string_view kind_name(Kind kind);

  friend bool operator==(const DBError&, const DBError&) = default;

 private:
  Kind kind_;
  std::string message_;
  std::error_code code_;
};

template <class T>
using Result = std::expected<T, DBError>;
using Status = std::expected<void, DBError>;

inline std::unexpected<DBError> fail(DBError error) { return std::unexpected(std::move(error)); }

}  // namespace zududor

// Propagates the error of an expression of type Result<T>/Status to the caller.
#define ZUDUDOR_TRY(expr)                                          \
  do {                                                             \
    auto&& zududor_try_result_ = (expr);                           \
    if (!zududor_try_result_) return std::unexpected(std::move(zududor_try_result_).error()); \
  } while (0)

// Evaluates a Result<T> expression, assigns its value to `lhs`, or returns its error.
#define ZUDUDOR_ASSIGN_OR_RETURN(lhs, expr)                          \
  ZUDUDOR_ASSIGN_OR_RETURN_IMPL(ZUDUDOR_CONCAT(zududor_r_, __LINE__), lhs, expr)
#define ZUDUDOR_CONCAT_INNER(a, b) a##b
#define ZUDUDOR_CONCAT(a, b) ZUDUDOR_CONCAT_INNER(a, b)
#define ZUDUDOR_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)                \
  auto tmp = (expr);                                                 \
  if (!tmp) return std::unexpected(std::move(tmp).error());         \
  lhs = std::move(*tmp)
