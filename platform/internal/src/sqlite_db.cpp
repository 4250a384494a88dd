#include "platform/internal/sqlite_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/machine_root.h"

namespace platform::sqlite {
namespace {

// Several processes of one machine root share a database; a writer holds it for milliseconds.
constexpr int kBusyTimeoutMs = 15000;
// A program that keeps a WAL file open holds its lock for good; another open briefly.
constexpr int kLeaveWalWaitMs = 200;

// A database file is never empty once made (it is made whole, see Database::Database): an
// empty one was cut short, and SQLite would take it for a new database without tables.
bool isEmptyFile(const char* file) {
  struct stat info {};
  return file && *file && ::stat(file, &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0;
}

[[noreturn]] void throwEmpty(const std::string& file) {
  throw Error(SQLITE_NOTADB, file + ": the file is empty (its database was cut off)");
}

[[noreturn]] void fail(sqlite3* db, int rc, const char* what) {
  // A file emptied under an open connection reads as a database without tables ("no such table").
  if (db && isEmptyFile(sqlite3_db_filename(db, "main")))
    throwEmpty(sqlite3_db_filename(db, "main"));
  std::string text = std::string(what) + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  throw Error(rc, text);
}

// A file of the VFS that maps nothing: it forwards the first version of the file methods only,
// so SQLite has neither a shared WAL index (-shm) nor memory-mapped reads through it. A database
// switched to WAL behind our back then fails to open (SQLITE_CANTOPEN) instead of mapping a file
// that another user may cut short.
struct UnmappedFile {
  sqlite3_file base;
  sqlite3_file* real;  // the default VFS's file, right after this struct
};

sqlite3_file* realOf(sqlite3_file* file) { return reinterpret_cast<UnmappedFile*>(file)->real; }

int unmappedClose(sqlite3_file* f) { return realOf(f)->pMethods->xClose(realOf(f)); }
int unmappedRead(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
  return realOf(f)->pMethods->xRead(realOf(f), buffer, amount, offset);
}
int unmappedWrite(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
  return realOf(f)->pMethods->xWrite(realOf(f), buffer, amount, offset);
}
int unmappedTruncate(sqlite3_file* f, sqlite3_int64 size) {
  return realOf(f)->pMethods->xTruncate(realOf(f), size);
}
int unmappedSync(sqlite3_file* f, int flags) {
  return realOf(f)->pMethods->xSync(realOf(f), flags);
}
int unmappedFileSize(sqlite3_file* f, sqlite3_int64* size) {
  return realOf(f)->pMethods->xFileSize(realOf(f), size);
}
int unmappedLock(sqlite3_file* f, int level) {
  return realOf(f)->pMethods->xLock(realOf(f), level);
}
int unmappedUnlock(sqlite3_file* f, int level) {
  return realOf(f)->pMethods->xUnlock(realOf(f), level);
}
int unmappedCheckReservedLock(sqlite3_file* f, int* out) {
  return realOf(f)->pMethods->xCheckReservedLock(realOf(f), out);
}
int unmappedFileControl(sqlite3_file* f, int op, void* arg) {
  return realOf(f)->pMethods->xFileControl(realOf(f), op, arg);
}
int unmappedSectorSize(sqlite3_file* f) { return realOf(f)->pMethods->xSectorSize(realOf(f)); }
int unmappedDeviceCharacteristics(sqlite3_file* f) {
  return realOf(f)->pMethods->xDeviceCharacteristics(realOf(f));
}

const sqlite3_io_methods kUnmappedMethods = {1,
                                             unmappedClose,
                                             unmappedRead,
                                             unmappedWrite,
                                             unmappedTruncate,
                                             unmappedSync,
                                             unmappedFileSize,
                                             unmappedLock,
                                             unmappedUnlock,
                                             unmappedCheckReservedLock,
                                             unmappedFileControl,
                                             unmappedSectorSize,
                                             unmappedDeviceCharacteristics,
                                             nullptr,
                                             nullptr,
                                             nullptr,
                                             nullptr,
                                             nullptr,
                                             nullptr};

sqlite3_vfs* g_defaultVfs = nullptr;

int unmappedOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags,
                 int* outFlags) {
  auto* f = reinterpret_cast<UnmappedFile*>(file);
  f->base.pMethods = nullptr;
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  int rc = g_defaultVfs->xOpen(g_defaultVfs, name, f->real, flags, outFlags);
  if (f->real->pMethods) f->base.pMethods = &kUnmappedMethods;
  return rc;
}

// Registered once, beside the default VFS (which stays the default).
const char* unmappedVfs() {
  static const char* name = [] {
    static sqlite3_vfs vfs;
    g_defaultVfs = sqlite3_vfs_find(nullptr);
    vfs = *g_defaultVfs;
    vfs.szOsFile = static_cast<int>(sizeof(UnmappedFile)) + g_defaultVfs->szOsFile;
    vfs.zName = "veltrane-unmapped";
    vfs.xOpen = unmappedOpen;
    sqlite3_vfs_register(&vfs, 0);
    return vfs.zName;
  }();
  return name;
}

// A file that another connection switched to WAL cannot be read without mapping its -shm.
bool heldInWal(sqlite3* db) {
  return sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) ==
         SQLITE_CANTOPEN;
}

// Takes a WAL file back to the rollback journal: with the file locked by this connection alone
// the WAL index may live in its memory. False while another connection has the file open.
bool leaveWal(sqlite3* db) {
  sqlite3_busy_timeout(db, kLeaveWalWaitMs);
  const bool left =
      sqlite3_exec(db, "PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK &&
      sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) ==
          SQLITE_OK &&
      sqlite3_exec(db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr) == SQLITE_OK;
  // Back to shared locking; the next read gives the exclusive lock up.
  sqlite3_exec(db, "PRAGMA locking_mode=NORMAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return left;
}

sqlite3* openConnection(const std::filesystem::path& file, const char* vfs, int create = 0) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db,
                           SQLITE_OPEN_READWRITE | create | SQLITE_OPEN_FULLMUTEX, vfs);
  if (rc != SQLITE_OK) {
    std::string text = std::string("open ") + file.string() + ": " + sqlite3_errstr(rc);
    sqlite3_close(db);
    throw Error(rc, text);
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return db;
}

// Runs the schema in one immediate transaction; a lock SQLite does not wait for (a hot journal
// being rolled back by another process) is retried.
void runSchema(Database& database, sqlite3* db, const std::filesystem::path& file,
               std::string_view schema) {
  // BEGIN IMMEDIATE waits for other writers through the busy handler.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    try {
      Transaction tx(database, Transaction::Kind::Write);
      std::string script(schema);
      char* message = nullptr;
      const int rc = sqlite3_exec(db, script.c_str(), nullptr, nullptr, &message);
      if (rc != SQLITE_OK) {
        std::string text = message ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        throw Error(rc, file.string() + ": schema: " + text);
      }
      tx.commit();
      return;
    } catch (const Error& e) {
      const int primary = e.code() & 0xFF;
      if (e.damaged()) throw Error(e.code(), file.string() + ": " + e.what());
      if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) ||
          std::chrono::steady_clock::now() > deadline) {
        throw;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

}  // namespace

Statement::~Statement() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Statement& Statement::bind(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) fail(sqlite3_db_handle(stmt_), rc, "bind");
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  int rc =
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) fail(sqlite3_db_handle(stmt_), rc, "bind");
  return *this;
}

Statement& Statement::bindBlob(int index, std::span<const uint8_t> data) {
  // A zero-length blob must still be a blob, not NULL.
  static const uint8_t kEmpty = 0;
  int rc = sqlite3_bind_blob64(stmt_, index, data.empty() ? &kEmpty : data.data(), data.size(),
                               SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) fail(sqlite3_db_handle(stmt_), rc, "bind");
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(sqlite3_db_handle(stmt_), rc, "step");
}

void Statement::run() {
  while (step()) {
  }
}

int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::text(int column) const {
  const auto* p = sqlite3_column_text(stmt_, column);
  int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

std::vector<uint8_t> Statement::blob(int column) const {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, column));
  int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
}

Database::Database(const std::filesystem::path& file, std::string_view schema, Journal journal)
    : file_(file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0 && errno == ENOENT) makeWhole(file, schema);
  // The rollback journal goes through the VFS that maps nothing, the WAL modes through the
  // default one (a private WAL maps nothing either).
  db_ = openConnection(file, journal == Journal::Rollback ? unmappedVfs() : nullptr);
  try {
    if (isEmptyFile(file.c_str())) throwEmpty(file.string());
    try {
      if (journal == Journal::Rollback && heldInWal(db_) && !leaveWal(db_)) {
        // Left in WAL by an older build that still has it open: used as that build uses it,
        // until an open that finds it alone switches it.
        sqlite3_close(db_);
        db_ = nullptr;
        db_ = openConnection(file, nullptr);
        journal = Journal::SharedWal;
      }
      useJournal(journal);
    } catch (const Error& e) {
      if (e.damaged()) throw Error(e.code(), file.string() + ": " + e.what());
      throw;
    }
    // Idempotent: a file made by an older build may lack what a newer schema adds.
    runSchema(*this, db_, file, schema);
  } catch (...) {
    closeAfterFailure();
    throw;
  }
}

void Database::closeAfterFailure() noexcept {
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  sqlite3_close(db_);
  db_ = nullptr;
}

// A new file is made whole under a name of its own and then linked into place, so that no
// process ever meets it empty: an empty file is then always one that was cut off. Its mode is
// the owner's only (or shared with the machine root's group); its journal takes the same.
void Database::makeWhole(const std::filesystem::path& file, std::string_view schema) {
  const std::filesystem::path staged = file.string() + ".new-" + std::to_string(::getpid());
  ::unlink(staged.c_str());  // one left by a process of the same id that died making it
  const int fd = ::open(staged.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw Error(SQLITE_CANTOPEN, "create " + staged.string() + ": " + std::strerror(errno));
  }
  platform::shareWithRootGroup(fd);
  ::close(fd);
  try {
    Database fresh(staged, schema);
  } catch (...) {
    ::unlink(staged.c_str());
    throw;
  }
  // Another process may have made the file meanwhile: then its file is the one.
  const bool linked = ::link(staged.c_str(), file.c_str()) == 0 || errno == EEXIST;
  const int error = errno;
  ::unlink(staged.c_str());
  ::unlink((staged.string() + "-journal").c_str());
  if (!linked)
    throw Error(SQLITE_CANTOPEN, "create " + file.string() + ": " + std::strerror(error));
}

Database::Database(const std::filesystem::path& staged, std::string_view schema) : file_(staged) {
  db_ = openConnection(staged, nullptr, SQLITE_OPEN_CREATE);
  try {
    exec("PRAGMA journal_mode=DELETE");
    runSchema(*this, db_, staged, schema);
  } catch (...) {
    closeAfterFailure();
    throw;
  }
}

void Database::useJournal(Journal journal) {
  // Reads go through read(), never a mapping of the file.
  exec("PRAGMA mmap_size=0");
  switch (journal) {
    case Journal::Rollback:
      try {
        // A rollback mode is this connection's own choice; a file in WAL is the constructor's.
        exec("PRAGMA journal_mode=DELETE");
      } catch (const Error& e) {
        const int primary = e.code() & 0xFF;
        if (primary != SQLITE_BUSY && primary != SQLITE_LOCKED) throw;
      }
      // A rollback journal synced less than in full can leave a damaged file after a power cut.
      exec("PRAGMA synchronous=FULL");
      break;
    case Journal::PrivateWal:
      // Before WAL is first touched: the index then lives in this connection's memory.
      exec("PRAGMA locking_mode=EXCLUSIVE");
      exec("PRAGMA journal_mode=WAL");
      exec("PRAGMA synchronous=NORMAL");
      break;
    case Journal::SharedWal:
      exec("PRAGMA journal_mode=WAL");
      exec("PRAGMA synchronous=NORMAL");
      break;
  }
}

std::string Database::journalMode() {
  auto st = prepare("PRAGMA journal_mode");
  return st.step() ? st.text(0) : std::string();
}

Database::~Database() {
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

void Database::verify() {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, "PRAGMA quick_check(1)", -1, &stmt, nullptr);
  std::string result;
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(stmt, 0);
      result = text ? reinterpret_cast<const char*>(text) : "";
      rc = SQLITE_OK;
    }
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_OK) fail(db_, rc, (file_.string() + ": check").c_str());
  // An emptied file passes the check as a database without tables.
  if (isEmptyFile(file_.c_str())) throwEmpty(file_.string());
  if (result != "ok") throw Error(SQLITE_CORRUPT, file_.string() + ": damaged: " + result);
}

Statement Database::prepare(const char* sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) fail(db_, rc, "prepare");
    it = cache_.emplace(sql, stmt).first;
  }
  return Statement(it->second);
}

void Database::exec(const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string text = std::string(sql) + ": " + (message ? message : sqlite3_errstr(rc));
    sqlite3_free(message);
    throw Error(rc, text);
  }
}

int64_t Database::lastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }
int Database::changes() const { return sqlite3_changes(db_); }

Transaction::Transaction(Database& db, Kind kind) : db_(db) {
  if (db_.depth_ == 0) {
    db_.exec(kind == Kind::Write ? "BEGIN IMMEDIATE" : "BEGIN");
  } else {
    db_.exec("SAVEPOINT part");
  }
  ++db_.depth_;
  open_ = true;
}

Transaction::~Transaction() {
  if (!open_) return;
  --db_.depth_;
  try {
    if (db_.depth_ == 0) {
      db_.exec("ROLLBACK");
    } else {
      db_.exec("ROLLBACK TO part");
      db_.exec("RELEASE part");
    }
  } catch (...) {
    // Nothing more to undo: SQLite rolls back by itself when a statement failed hard.
  }
}

void Transaction::commit() {
  db_.exec(db_.depth_ == 1 ? "COMMIT" : "RELEASE part");
  --db_.depth_;
  open_ = false;
}

}  // namespace platform::sqlite
