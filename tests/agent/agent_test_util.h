// Shared pieces of the agent-state tests: a database in a temporary directory that can be
// restarted, and unwrapping of results that must succeed.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <source_location>
#include <stdexcept>
#include <utility>

#include "db/db_impl.h"
#include "db/db_test_util.h"

namespace zududor::agent::testing {

// A small database in a fresh temporary directory, removed afterwards.
class TestDb {
 public:
  TestDb() { open(); }
  ~TestDb() {
    if (db_) db_->close();
  }
  TestDb(const TestDb&) = delete;
  TestDb& operator=(const TestDb&) = delete;

  const std::shared_ptr<db::DBImpl>& db() const { return db_; }
  db::DBImpl* operator->() const { return db_.get(); }

  // A clean restart: flushes and closes the database and opens it again from its directory.
  // Managers over the old database must have been dropped.
  void reopen() {
    db_->flush_and_close();
    restart();
  }
  // A restart that keeps only what flushes wrote, as after a kill: the database does not
  // replay its own log.
  void reopen_unflushed() {
    db_->close();
    restart();
  }

 private:
  void restart() {
    ASSERT_EQ(db_.use_count(), 1) << "a manager still holds the database";
    db_.reset();
    open();
  }

  void open() {
    db_ = db::testing::open_ok(dir_.path(), db::testing::small_options(4 << 20));
    ASSERT_TRUE(db_);
  }

  db::testing::TempDir dir_;
  std::shared_ptr<db::DBImpl> db_;
};

// The value of a result that must hold one; a failure ends the test with the error.
template <class T>
T must(Result<T> result, std::source_location at = std::source_location::current()) {
  if (!result) throw std::runtime_error(fmt::format("{}:{}: {}", at.file_name(), at.line(), result.error().debug()));
  return std::move(*result);
}

inline void must(Status status, std::source_location at = std::source_location::current()) {
  if (!status) throw std::runtime_error(fmt::format("{}:{}: {}", at.file_name(), at.line(), status.error().debug()));
}

// The debug form of the error of a result that must fail; "ok" when it did not.
template <class T>
std::string error_of(const Result<T>& result) {
  return result ? std::string("ok") : result.error().debug();
}

}  // namespace zududor::agent::testing
