/*
 * Makes the machine root's registry database refuse one kind of change to one name for as long as
 * the object lives. The constructor installs a SQLite trigger that aborts an insert into keys, or
 * a delete from keys or vals, whose folded column equals the lowercased name, and the destructor
 * drops it. Each change kind has a single fixed trigger name, so a second live object of the same
 * kind fails at CREATE TRIGGER and its constructor throws.
 */
#include "testsupport/refused_registry_change.h"

#include <sqlite3.h>

#include <stdexcept>

#include "platform/machine_root.h"

namespace testsupport {

namespace {

const char* triggerOf(RefusedRegistryChange::Change change) {
  switch (change) {
    case RefusedRegistryChange::Change::AddKey: return "refused_add_key";
    case RefusedRegistryChange::Change::RemoveKey: return "refused_remove_key";
    case RefusedRegistryChange::Change::RemoveValue: return "refused_remove_value";
  }
  return "";
}

// Makes an SQL string literal by doubling each single quote, so O'Hare becomes 'O''Hare'.
std::string sqlText(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Runs one statement on the root's registry file, waiting for its writers.
void execute(const std::string& sql) {
  const std::string file = (platform::machineRoot() / "registry.db").string();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc == SQLITE_OK) {
    // While another connection holds the lock, exec keeps retrying for up to ten seconds before it
    // fails as busy.
    sqlite3_busy_timeout(db, 10000);
    rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }
  // A failed open usually still sets the handle, which then carries the message; with no handle,
  // only the code can be turned into text.
  const std::string why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error(file + ": " + sql + ": " + why);
}

}  // namespace

RefusedRegistryChange::RefusedRegistryChange(Change change, const std::string& name) : change_(change) {
  // Only ASCII capitals are lowered, so 'Software\Vendor' becomes 'software\vendor'; every other
  // byte passes through unchanged.
  std::string folded = name;
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const char* what = change == Change::AddKey      ? "BEFORE INSERT ON keys WHEN NEW"
                     : change == Change::RemoveKey ? "BEFORE DELETE ON keys WHEN OLD"
                                                   : "BEFORE DELETE ON vals WHEN OLD";
  // RAISE(ABORT) makes the refused statement fail and undoes that statement's own changes, so the
  // code under test sees its write refused.
  execute(std::string("CREATE TRIGGER ") + triggerOf(change) + " " + what + ".folded = " + sqlText(folded) +
          " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
}

RefusedRegistryChange::~RefusedRegistryChange() {
  try {
    // IF EXISTS keeps the drop from failing when the trigger is already gone.
    execute(std::string("DROP TRIGGER IF EXISTS ") + triggerOf(change_));
  } catch (const std::exception&) {
    // The root goes with the test; a trigger left in it harms no other test.
  }
}

}  // namespace testsupport
