// A small RAII layer over SQLite for the platform's own databases (registry, job records).
// Statements are prepared once per connection and always take their data through bindings.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::sqlite {

class Error : public std::runtime_error {
 public:
  Error(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
  int code() const { return code_; }
  // The file is not a database, or its content is malformed (as against busy, full, I/O).
  bool damaged() const {
    const int primary = code_ & 0xFF;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
  }

 private:
  int code_;
};

class Statement {
 public:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Statement();  // resets and clears bindings; the prepared statement stays cached
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, int64_t value);
  Statement& bind(int index, std::string_view text);
  Statement& bindBlob(int index, std::span<const uint8_t> data);
  // true while a row is available; throws on error.
  bool step();
  void run();  // steps to the end

  int64_t integer(int column) const;
  std::string text(int column) const;
  std::vector<uint8_t> blob(int column) const;

 private:
  sqlite3_stmt* stmt_;
};

// One connection. Not shared between threads without the caller holding mutex().
class Database {
 public:
  // Opens (creating with mode 0600) a database in WAL mode with a busy timeout, then runs
  // schema (idempotent statements) in one immediate transaction.
  Database(const std::filesystem::path& file, std::string_view schema);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Checks the whole file (pages, indexes, free list); throws a damaged Error naming the file
  // when it finds a fault.
  void verify();
  Statement prepare(const char* sql);  // cached by the address of sql
  void exec(const char* sql);
  int64_t lastInsertRowid() const;
  int changes() const;
  std::mutex& mutex() { return mutex_; }
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  sqlite3* db_ = nullptr;
  std::map<const char*, sqlite3_stmt*> cache_;
  std::mutex mutex_;
};

// A transaction on a Database; rolls back unless committed. Write transactions start
// IMMEDIATE so that two processes never deadlock upgrading a read lock.
class Transaction {
 public:
  enum class Kind { Read, Write };
  Transaction(Database& db, Kind kind);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Database& db_;
  bool open_ = false;
};

}  // namespace platform::sqlite
