// The registry on SQLite. Two tables: keys (a tree by parent id) and vals. Names are stored as
// given and once more folded to lower case, which is what lookups and uniqueness use. Rows are
// numbered with AUTOINCREMENT, so the id order is the creation order and an id is never reused:
// a handle to a deleted key can never reach a key made later.
#include "platform/registry.h"

#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>

#include "platform/errors.h"
#include "platform/internal/sqlite_db.h"
#include "platform/machine_root.h"
#include "root_access.h"

namespace platform::registry {

using sqlite::Database;
using sqlite::Transaction;

namespace {

// splitPath refuses a key name longer than this with kInvalidParameter; a value name longer than
// kMaxValueNameLength is refused by setValue and reported as not found by queryValue.
constexpr std::size_t kMaxKeyNameLength = 255;
constexpr std::size_t kMaxValueNameLength = 16383;
// These are the ids of the two root rows that kSchema inserts; Key::create and Key::open start
// their walk at one of them.
constexpr int64_t kLocalMachineId = 1;
constexpr int64_t kCurrentUserId = 2;

// This runs on every new connection; IF NOT EXISTS and INSERT OR IGNORE make a second run on an
// existing file change nothing. The roots have parent 0, which no row has as its id, so they are
// nobody's child. UNIQUE(parent, folded) is what makes "Foo" and "FOO" the same key, and the
// (parent, id) and (key, id) indexes serve the enumerations, which are ordered by id.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER NOT NULL,
  name TEXT NOT NULL,
  folded TEXT NOT NULL,
  UNIQUE(parent, folded));
CREATE INDEX IF NOT EXISTS keys_by_parent ON keys(parent, id);
CREATE TABLE IF NOT EXISTS vals(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  key INTEGER NOT NULL,
  name TEXT NOT NULL,
  folded TEXT NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  UNIQUE(key, folded));
CREATE INDEX IF NOT EXISTS vals_by_key ON vals(key, id);
INSERT OR IGNORE INTO keys(id, parent, name, folded) VALUES
  (1, 0, 'HKEY_LOCAL_MACHINE', 'hkey_local_machine'),
  (2, 0, 'HKEY_CURRENT_USER', 'hkey_current_user');
)sql";

// One connection per database file and process. A child made by fork() must not use its
// parent's connection, so the process id is part of the cache key.
std::shared_ptr<Database> database() {
  // The map is allocated and never freed, so it outlives static destruction and a call made late
  // in process exit still finds it.
  static std::mutex mutex;
  static auto* cache = new std::map<std::pair<pid_t, std::string>, std::shared_ptr<Database>>();
  // A refused or missing root throws before any file path is built; callers turn this
  // SQLITE_CANTOPEN error into their own codes.
  if (detail::rootError()) throw sqlite::Error(SQLITE_CANTOPEN, machineRootProblem());
  std::string file = (machineRoot() / "registry.db").string();
  // Two threads asking at once get the same connection, because the lookup and the insert happen
  // under one lock.
  std::lock_guard lock(mutex);
  auto key = std::make_pair(::getpid(), file);
  auto it = cache->find(key);
  if (it != cache->end()) return it->second;
  // Opening applies kSchema, so a new file starts with both tables and the two root keys.
  auto db = std::make_shared<Database>(file, kSchema, sqlite::Journal::Rollback);
  cache->emplace(key, db);
  return db;
}

// Only ASCII 'A' to 'Z' are folded, and every other byte stays as it is. So "SOFTWARE" becomes
// "software", but names that differ only in the case of non-ASCII letters stay distinct.
std::string fold(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Splits a key path into its names. A trailing '\' is ignored; an empty name elsewhere (a
// leading '\' or "\\") is a bad path, as is a name above the length limit.
uint32_t splitPath(std::string_view path, std::vector<std::string_view>* parts) {
  parts->clear();
  // Only one trailing backslash is dropped. "A\" gives ["A"], but "A\\" is cut to "A\", whose last
  // name is empty, so it is a bad path.
  if (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  // An empty path or a lone "\" gives no parts, and callers take that as the start key itself.
  if (path.empty()) return err::kSuccess;
  std::size_t pos = 0;
  while (true) {
    std::size_t next = path.find('\\', pos);
    // When there is no further '\', the npos length takes the rest of the path. For "A\BC": pos 0,
    // next 1, part "A"; then pos 2, next npos, part "BC".
    std::string_view part = path.substr(pos, next == std::string_view::npos ? next : next - pos);
    if (part.empty()) return err::kBadPathname;
    if (part.size() > kMaxKeyNameLength) return err::kInvalidParameter;
    // A name with a zero byte in it is refused the same way as an over-long one.
    if (part.find('\0') != std::string_view::npos) return err::kInvalidParameter;
    parts->push_back(part);
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  return err::kSuccess;
}

// This tells a deleted key apart from a missing child or value. Ids are never reused, so a handle
// whose row is gone stays dead.
bool keyExists(Database& db, int64_t id) {
  auto st = db.prepare("SELECT 1 FROM keys WHERE id = ?1");
  st.bind(1, id);
  return st.step();
}

// Returns 0 when there is no match. 0 is never a row id: the roots are 1 and 2, and SQLite rowids
// start at 1.
int64_t findChild(Database& db, int64_t parent, std::string_view name) {
  auto st = db.prepare("SELECT id FROM keys WHERE parent = ?1 AND folded = ?2");
  st.bind(1, parent).bind(2, fold(name));
  return st.step() ? st.integer(0) : 0;
}

// Walks (and with create, makes) the path below start. Runs inside the caller's transaction.
uint32_t walk(Database& db, int64_t start, const std::vector<std::string_view>& parts, bool create,
              int64_t* id, bool* created) {
  // The start key is checked first, so a handle to a deleted key gives kKeyDeleted even for an
  // empty path.
  if (!keyExists(db, start)) return err::kKeyDeleted;
  int64_t current = start;
  bool made = false;
  for (std::string_view part : parts) {
    int64_t child = findChild(db, current, part);
    if (child == 0) {
      // Without create, the first missing name ends the walk with kFileNotFound before anything is
      // written.
      if (!create) return err::kFileNotFound;
      // The row keeps the case of the name as given; later lookups match it only through folded.
      auto st = db.prepare("INSERT INTO keys(parent, name, folded) VALUES(?1, ?2, ?3)");
      st.bind(1, current).bind(2, part).bind(3, fold(part));
      st.run();
      child = db.lastInsertRowid();
      // made is true if any name on the path was new. For "A\B" with A present and B absent,
      // created is true; a path that exists in full reports false.
      made = true;
    }
    current = child;
  }
  *id = current;
  // *id and *created are written only when the walk succeeds.
  if (created) *created = made;
  return err::kSuccess;
}

// Every key below id (not id itself), deepest last.
std::vector<int64_t> descendants(Database& db, int64_t id) {
  std::vector<int64_t> out;
  // UNION ALL has no cycle check. Each key is inserted by walk under a parent that already exists,
  // so the parent links form a tree.
  auto st = db.prepare(
      "WITH RECURSIVE below(id) AS ("
      "  SELECT id FROM keys WHERE parent = ?1"
      "  UNION ALL SELECT keys.id FROM keys JOIN below ON keys.parent = below.id)"
      " SELECT id FROM below");
  st.bind(1, id);
  while (st.step()) out.push_back(st.integer(0));
  return out;
}

// Removes the key's values and then its row, but leaves its subkeys alone, so callers first remove
// or refuse those. The block destroys the first statement before the second is prepared.
void removeKey(Database& db, int64_t id) {
  {
    auto st = db.prepare("DELETE FROM vals WHERE key = ?1");
    st.bind(1, id).run();
  }
  auto st = db.prepare("DELETE FROM keys WHERE id = ?1");
  st.bind(1, id).run();
}

// Runs body with the database locked; SQLite and allocation failures become Win32 codes.
template <typename Body>
uint32_t guarded(Database& db, uint32_t ioError, Body&& body) {
  try {
    // The body's Transaction is a local of the body, so it ends before this lock is released. The
    // connection is never left mid-transaction for another thread.
    std::lock_guard lock(db.mutex());
    return body();
  } catch (const sqlite::Error& e) {
    // Damage becomes kBadDb. Every other SQLite error becomes the caller's own code, such as
    // kCantWrite for setValue. Other exception types pass through.
    return e.damaged() ? err::kBadDb : ioError;
  } catch (const std::bad_alloc&) {
    return err::kNotEnoughMemory;
  }
}

}  // namespace

// The shared connection stays open while any Key refers to it. id is the key's row, which may
// since have been deleted.
struct Key::State {
  std::shared_ptr<Database> db;
  int64_t id = 0;
};

Key::Key() = default;
Key::~Key() = default;
Key::Key(Key&&) noexcept = default;
Key& Key::operator=(Key&&) noexcept = default;

// A default-built or moved-from Key has no state, and every method on it that checks state_
// returns kInvalidHandle.
bool Key::isOpen() const { return state_ != nullptr; }

// Builds a temporary handle on the chosen root and hands the path to createSubkey.
uint32_t Key::create(Root root, std::string_view path, Key* out, bool* created) {
  if (!out) return err::kInvalidParameter;
  Key rootKey;
  try {
    rootKey.state_ = std::make_unique<State>();
    rootKey.state_->db = database();
  } catch (const sqlite::Error& e) {
    // An opening failure that is not damage, including a refused machine root, becomes
    // kCantOpenKey.
    return e.damaged() ? err::kBadDb : err::kCantOpenKey;
  }
  // Any Root other than LocalMachine selects the current-user root.
  rootKey.state_->id = root == Root::LocalMachine ? kLocalMachineId : kCurrentUserId;
  return rootKey.createSubkey(path, out, created);
}

// Works like create, but the walk makes nothing, so a missing name gives kFileNotFound.
uint32_t Key::open(Root root, std::string_view path, Key* out) {
  if (!out) return err::kInvalidParameter;
  Key rootKey;
  try {
    rootKey.state_ = std::make_unique<State>();
    rootKey.state_->db = database();
  } catch (const sqlite::Error& e) {
    return e.damaged() ? err::kBadDb : err::kCantOpenKey;
  }
  rootKey.state_->id = root == Root::LocalMachine ? kLocalMachineId : kCurrentUserId;
  return rootKey.openSubkey(path, out);
}

uint32_t Key::createSubkey(std::string_view path, Key* out, bool* created) const {
  if (!state_) return err::kInvalidHandle;
  if (!out) return err::kInvalidParameter;
  std::vector<std::string_view> parts;
  // Path errors are found before the database is touched.
  if (uint32_t rc = splitPath(path, &parts)) return rc;
  Database& db = *state_->db;
  int64_t id = 0;
  bool made = false;
  // The walk and its inserts run in one write transaction, which is committed only when the walk
  // succeeds. id and made are captured by reference and read after guarded returns.
  uint32_t rc = guarded(db, err::kCantWrite, [&] {
    Transaction tx(db, Transaction::Kind::Write);
    uint32_t r = walk(db, state_->id, parts, true, &id, &made);
    if (r == err::kSuccess) tx.commit();
    return r;
  });
  if (rc != err::kSuccess) return rc;
  Key key;
  // The new handle shares this one's connection. *out is replaced only on success, so after a
  // failure it is as it was.
  key.state_ = std::make_unique<State>(State{state_->db, id});
  *out = std::move(key);
  if (created) *created = made;
  return err::kSuccess;
}

uint32_t Key::openSubkey(std::string_view path, Key* out) const {
  if (!state_) return err::kInvalidHandle;
  if (!out) return err::kInvalidParameter;
  std::vector<std::string_view> parts;
  if (uint32_t rc = splitPath(path, &parts)) return rc;
  Database& db = *state_->db;
  int64_t id = 0;
  uint32_t rc = guarded(db, err::kCantRead, [&] {
    Transaction tx(db, Transaction::Kind::Read);
    // Nothing is written, so the read transaction is never committed. An empty path gives a second
    // handle to this key once its existence is checked.
    return walk(db, state_->id, parts, false, &id, nullptr);
  });
  if (rc != err::kSuccess) return rc;
  Key key;
  key.state_ = std::make_unique<State>(State{state_->db, id});
  *out = std::move(key);
  return err::kSuccess;
}

// Follows the size protocol of the Win32 call. For a stored value of 10 bytes and *size 4, the
// call sets *size to 10, returns kMoreData and leaves data untouched. With data null and size
// given, only the type and size are reported.
uint32_t Key::queryValue(std::string_view name, ValueType* type, void* data, uint32_t* size) const {
  if (!state_) return err::kInvalidHandle;
  if (data && !size) return err::kInvalidParameter;
  Value value;
  if (uint32_t rc = queryValue(name, &value)) return rc;
  // setValue caps data at 0x7FFFFFFF bytes, so the size of any value it wrote fits in uint32_t.
  const auto needed = static_cast<uint32_t>(value.data.size());
  // The type is written before the size check, so kMoreData still reports it.
  if (type) *type = value.type;
  if (data) {
    if (*size < needed) {
      *size = needed;
      return err::kMoreData;
    }
    if (needed) std::memcpy(data, value.data.data(), needed);
  }
  if (size) *size = needed;
  return err::kSuccess;
}

uint32_t Key::queryValue(std::string_view name, Value* out) const {
  if (!state_) return err::kInvalidHandle;
  if (!out) return err::kInvalidParameter;
  // setValue refuses a name this long, so no stored value can match it, and the query is skipped.
  if (name.size() > kMaxValueNameLength) return err::kFileNotFound;
  Database& db = *state_->db;
  return guarded(db, err::kCantRead, [&]() -> uint32_t {
    Transaction tx(db, Transaction::Kind::Read);
    auto st = db.prepare("SELECT type, data FROM vals WHERE key = ?1 AND folded = ?2");
    st.bind(1, state_->id).bind(2, fold(name));
    // No row means either no such value or a deleted key. keyExists in the same read transaction
    // decides which.
    if (!st.step()) return keyExists(db, state_->id) ? err::kFileNotFound : err::kKeyDeleted;
    out->type = static_cast<ValueType>(st.integer(0));
    out->data = st.blob(1);
    return err::kSuccess;
  });
}

uint32_t Key::setValue(std::string_view name, ValueType type, std::span<const uint8_t> data) {
  if (!state_) return err::kInvalidHandle;
  if (name.size() > kMaxValueNameLength || name.find('\0') != std::string_view::npos) {
    return err::kInvalidParameter;
  }
  // 0x7FFFFFFF is the largest size accepted, which keeps every size queryValue reports within
  // uint32_t.
  if (data.size() > 0x7FFFFFFFu) return err::kInvalidParameter;
  Database& db = *state_->db;
  return guarded(db, err::kCantWrite, [&]() -> uint32_t {
    Transaction tx(db, Transaction::Kind::Write);
    // The key is checked inside the write transaction, so no value row is added for a key that is
    // gone.
    if (!keyExists(db, state_->id)) return err::kKeyDeleted;
    // An existing value keeps its place in the enumeration and the case of its name.
    auto st = db.prepare(
        "INSERT INTO vals(key, name, folded, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
        " ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type, data = excluded.data");
    st.bind(1, state_->id).bind(2, name).bind(3, fold(name)).bind(4, static_cast<int64_t>(type));
    st.bindBlob(5, data);
    st.run();
    tx.commit();
    return err::kSuccess;
  });
}

uint32_t Key::deleteValue(std::string_view name) {
  if (!state_) return err::kInvalidHandle;
  Database& db = *state_->db;
  return guarded(db, err::kCantWrite, [&]() -> uint32_t {
    Transaction tx(db, Transaction::Kind::Write);
    if (!keyExists(db, state_->id)) return err::kKeyDeleted;
    // The match is on the folded name, so "Name" deletes a value stored as "NAME". An over-long
    // name simply matches no row.
    auto st = db.prepare("DELETE FROM vals WHERE key = ?1 AND folded = ?2");
    st.bind(1, state_->id).bind(2, fold(name)).run();
    // A zero count after the key check means no such value, and the transaction is left
    // uncommitted.
    if (db.changes() == 0) return err::kFileNotFound;
    tx.commit();
    return err::kSuccess;
  });
}

uint32_t Key::enumValue(uint32_t index, std::string* name, Value* value) const {
  if (!state_) return err::kInvalidHandle;
  if (!name) return err::kInvalidParameter;
  Database& db = *state_->db;
  return guarded(db, err::kCantRead, [&]() -> uint32_t {
    Transaction tx(db, Transaction::Kind::Read);
    // The index counts values in id order, which is creation order, and each call skips index rows
    // again. Deleting during a walk shifts later entries down: with values a, b and c, after
    // reading index 0 (a) and deleting a, index 1 gives c.
    auto st = db.prepare(
        "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY id LIMIT 1 OFFSET ?2");
    st.bind(1, state_->id).bind(2, static_cast<int64_t>(index));
    // Past the end gives kNoMoreItems, unless the key itself is gone.
    if (!st.step()) return keyExists(db, state_->id) ? err::kNoMoreItems : err::kKeyDeleted;
    *name = st.text(0);
    // value is optional, but name is required, and the name comes back in its stored case.
    if (value) {
      value->type = static_cast<ValueType>(st.integer(1));
      value->data = st.blob(2);
    }
    return err::kSuccess;
  });
}

uint32_t Key::enumSubkey(uint32_t index, std::string* name) const {
  if (!state_) return err::kInvalidHandle;
  if (!name) return err::kInvalidParameter;
  Database& db = *state_->db;
  return guarded(db, err::kCantRead, [&]() -> uint32_t {
    Transaction tx(db, Transaction::Kind::Read);
    // Subkeys are listed in creation order, with the same shifting as enumValue when one is
    // deleted between calls.
    auto st = db.prepare("SELECT name FROM keys WHERE parent = ?1 ORDER BY id LIMIT 1 OFFSET ?2");
    st.bind(1, state_->id).bind(2, static_cast<int64_t>(index));
    if (!st.step()) return keyExists(db, state_->id) ? err::kNoMoreItems : err::kKeyDeleted;
    *name = st.text(0);
    return err::kSuccess;
  });
}

uint32_t Key::queryInfo(uint32_t* subkeyCount, uint32_t* valueCount) const {
  if (!state_) return err::kInvalidHandle;
  Database& db = *state_->db;
  return guarded(db, err::kCantRead, [&]() -> uint32_t {
    // Both counts come from one read transaction, so they agree with each other. A null pointer
    // skips that count.
    Transaction tx(db, Transaction::Kind::Read);
    if (!keyExists(db, state_->id)) return err::kKeyDeleted;
    if (subkeyCount) {
      auto st = db.prepare("SELECT count(*) FROM keys WHERE parent = ?1");
      st.bind(1, state_->id);
      st.step();
      *subkeyCount = static_cast<uint32_t>(st.integer(0));
    }
    if (valueCount) {
      auto st = db.prepare("SELECT count(*) FROM vals WHERE key = ?1");
      st.bind(1, state_->id);
      st.step();
      *valueCount = static_cast<uint32_t>(st.integer(0));
    }
    return err::kSuccess;
  });
}

uint32_t Key::deleteSubkey(std::string_view path) {
  if (!state_) return err::kInvalidHandle;
  std::vector<std::string_view> parts;
  if (uint32_t rc = splitPath(path, &parts)) return rc;
  // An empty path is refused, so a handle cannot delete its own key this way; deleteTree with ""
  // only empties it.
  if (parts.empty()) return err::kInvalidParameter;
  Database& db = *state_->db;
  return guarded(db, err::kCantWrite, [&]() -> uint32_t {
    Transaction tx(db, Transaction::Kind::Write);
    int64_t id = 0;
    if (uint32_t r = walk(db, state_->id, parts, false, &id, nullptr)) return r;
    auto st = db.prepare("SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
    st.bind(1, id);
    // A key that still has subkeys is refused with kAccessDenied and nothing is removed.
    if (st.step()) return err::kAccessDenied;
    removeKey(db, id);
    tx.commit();
    return err::kSuccess;
  });
}

uint32_t Key::deleteTree(std::string_view path) {
  if (!state_) return err::kInvalidHandle;
  std::vector<std::string_view> parts;
  if (uint32_t rc = splitPath(path, &parts)) return rc;
  Database& db = *state_->db;
  return guarded(db, err::kCantWrite, [&]() -> uint32_t {
    Transaction tx(db, Transaction::Kind::Write);
    int64_t id = 0;
    if (uint32_t r = walk(db, state_->id, parts, false, &id, nullptr)) return r;
    // The schema declares no foreign keys, so the rows can be removed in any order within the
    // transaction. Handles to removed keys then get kKeyDeleted.
    for (int64_t below : descendants(db, id)) removeKey(db, below);
    if (parts.empty()) {
      // An empty path empties the key itself (its values and subkeys) and keeps it.
      auto st = db.prepare("DELETE FROM vals WHERE key = ?1");
      st.bind(1, id).run();
    } else {
      removeKey(db, id);
    }
    tx.commit();
    return err::kSuccess;
  });
}

// Any failure or other type gives nullopt. The text is cut at the first zero byte, so the
// terminator that setString adds is dropped: the bytes 'h', 'i', 0 give "hi".
std::optional<std::string> Key::getString(std::string_view name) const {
  Value value;
  if (queryValue(name, &value) != err::kSuccess) return std::nullopt;
  if (value.type != kString && value.type != kExpandString) return std::nullopt;
  std::string text(value.data.begin(), value.data.end());
  if (auto end = text.find('\0'); end != std::string::npos) text.resize(end);
  return text;
}

std::optional<uint32_t> Key::getDword(std::string_view name) const {
  Value value;
  if (queryValue(name, &value) != err::kSuccess) return std::nullopt;
  if (value.type != kDword || value.data.size() != 4) return std::nullopt;
  // Reads the 4 bytes little-endian: 01 02 00 00 gives 0x0201, which is 513.
  return static_cast<uint32_t>(value.data[0]) | static_cast<uint32_t>(value.data[1]) << 8 |
         static_cast<uint32_t>(value.data[2]) << 16 | static_cast<uint32_t>(value.data[3]) << 24;
}

std::optional<std::vector<std::string>> Key::getMultiString(std::string_view name) const {
  Value value;
  if (queryValue(name, &value) != err::kSuccess) return std::nullopt;
  if (value.type != kMultiString) return std::nullopt;
  std::vector<std::string> texts;
  std::size_t pos = 0;
  const std::size_t n = value.data.size();
  // Zero-terminated texts are read until an empty text or the end of the data. "a\0bc\0\0" gives
  // ["a", "bc"], and a last text with no zero is still taken: "a\0b" gives ["a", "b"].
  while (pos < n) {
    std::size_t end = pos;
    while (end < n && value.data[end] != 0) ++end;
    if (end == pos) break;  // the empty text that closes the list
    texts.emplace_back(value.data.begin() + static_cast<std::ptrdiff_t>(pos),
                       value.data.begin() + static_cast<std::ptrdiff_t>(end));
    pos = end + 1;
  }
  return texts;
}

uint32_t Key::setString(std::string_view name, std::string_view text, ValueType type) {
  if (type != kString && type != kExpandString) return err::kInvalidParameter;
  // Adds one zero byte, so "hi" is stored as 3 bytes; types other than the two string kinds are
  // refused.
  std::vector<uint8_t> data(text.begin(), text.end());
  data.push_back(0);
  return setValue(name, type, data);
}

uint32_t Key::setDword(std::string_view name, uint32_t number) {
  // Stores the number little-endian, the layout getDword reads back: 513 becomes 01 02 00 00.
  const uint8_t data[4] = {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8),
                           static_cast<uint8_t>(number >> 16), static_cast<uint8_t>(number >> 24)};
  return setValue(name, kDword, data);
}

uint32_t Key::setMultiString(std::string_view name, const std::vector<std::string>& texts) {
  std::vector<uint8_t> data;
  for (const auto& text : texts) {
    // An empty text would end the list early; a text with a zero in it would split.
    if (text.empty() || text.find('\0') != std::string::npos) return err::kInvalidParameter;
    data.insert(data.end(), text.begin(), text.end());
    data.push_back(0);
  }
  // The closing zero ends the list. ["a", "bc"] becomes a 0 b c 0 0, and an empty list is a single
  // zero, which getMultiString reads back as empty.
  data.push_back(0);
  return setValue(name, kMultiString, data);
}

uint32_t deleteTree(Root root, std::string_view path) {
  Key rootKey;
  // Opens the root itself with an empty path, so deleteTree(root, "") empties that root but keeps
  // it.
  if (uint32_t rc = Key::open(root, "", &rootKey)) return rc;
  return rootKey.deleteTree(path);
}

// Holds the connection's recursive mutex for the whole batch, so other threads wait while this
// thread may still take the lock again. Members are destroyed in reverse order, which ends tx
// while the lock is still held.
struct Batch::State {
  std::shared_ptr<Database> db;
  std::unique_lock<std::recursive_mutex> lock;  // released after tx
  std::optional<Transaction> tx;
  uint32_t error = err::kSuccess;
};

// A failure while opening, locking or starting the transaction is kept in error rather than
// thrown, and commit reports it.
Batch::Batch() : state_(std::make_unique<State>()) {
  try {
    state_->db = database();
    state_->lock = std::unique_lock(state_->db->mutex());
    state_->tx.emplace(*state_->db, Transaction::Kind::Write);
  } catch (const sqlite::Error& e) {
    state_->error = e.damaged() ? err::kBadDb : err::kCantWrite;
  } catch (const std::bad_alloc&) {
    state_->error = err::kNotEnoughMemory;
  }
}

Batch::~Batch() = default;

uint32_t Batch::commit() {
  // After a successful commit tx is empty and error is kSuccess, so a second commit returns
  // kSuccess again.
  if (state_->error != err::kSuccess || !state_->tx) return state_->error;
  try {
    state_->tx->commit();
    state_->tx.reset();
    return err::kSuccess;
  } catch (const sqlite::Error& e) {
    state_->tx.reset();
    return e.damaged() ? err::kBadDb : err::kCantWrite;
  }
}

uint32_t verifyDatabase(std::string* problem) {
  try {
    auto db = database();
    // The lock keeps other threads' use of this connection out while the check runs.
    std::lock_guard lock(db->mutex());
    db->verify();
    return err::kSuccess;
  } catch (const sqlite::Error& e) {
    // problem is written only on failure; a refused machine root yields kCantOpenKey with that
    // root's explanation.
    if (problem) *problem = e.what();
    return e.damaged() ? err::kBadDb : err::kCantOpenKey;
  } catch (const std::bad_alloc&) {
    return err::kNotEnoughMemory;
  }
}

}  // namespace platform::registry
