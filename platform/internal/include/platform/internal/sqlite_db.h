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

// How a database keeps its journal. No mode maps the file or a -shm file into memory: a file
// that another user of the root cuts short must give an error, never a SIGBUS.
enum class Journal {
  // A rollback journal (<file>-journal, deleted after each commit), synced in full: any number
  // of processes. A file left in WAL mode by an older build is switched when no other
  // connection holds it, else used as it is until a later open can switch it.
  Rollback,
  // WAL whose index lives in this connection's memory, the file locked by it until it closes:
  // one connection of one process only.
  PrivateWal,
  // WAL with its index in a shared <file>-shm mapping. The kit does not use it (a truncated
  // -shm kills every process that has it mapped); it is the benchmarks' baseline.
  SharedWal,
};

// One connection. Not shared between threads without the caller holding mutex().
class Database {
 public:
  // Opens a database with its journal mode and a busy timeout, then runs schema (idempotent
  // statements) in one immediate transaction. A missing file is made whole (mode 0600) before it
  // is opened; an empty one is damaged (SQLITE_NOTADB): it was cut off.
  Database(const std::filesystem::path& file, std::string_view schema, Journal journal);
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
  // Recursive: a batch of changes holds it across the calls that make them.
  std::recursive_mutex& mutex() { return mutex_; }
  const std::filesystem::path& file() const { return file_; }
  // The journal mode SQLite reports ("delete", "wal"): a file still in WAL from an older build
  // shows "wal" under Journal::Rollback.
  std::string journalMode();

 private:
  friend class Transaction;
  // The new file under its own name, schema run, closed.
  Database(const std::filesystem::path& staged, std::string_view schema);
  static void makeWhole(const std::filesystem::path& file, std::string_view schema);
  // A constructor that failed part way lets go of what it opened.
  void closeAfterFailure() noexcept;
  void useJournal(Journal journal);

  std::filesystem::path file_;
  sqlite3* db_ = nullptr;
  std::map<const char*, sqlite3_stmt*> cache_;
  std::recursive_mutex mutex_;
  int depth_ = 0;  // open Transactions; the outer one is BEGIN, inner ones savepoints
};

// A transaction on a Database; rolls back unless committed. Write transactions start
// IMMEDIATE so that two processes never deadlock upgrading a read lock. Inside another open
// Transaction (same thread, mutex held) it is a savepoint: its rollback undoes only its part,
// and its commit makes its part wait for the outer commit.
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
