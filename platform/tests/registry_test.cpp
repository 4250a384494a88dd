// The registry: typed values across processes, enumeration order, the buffer protocol,
// case-insensitive names, deletion rules, bad paths.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/errors.h"
#include "platform/registry.h"
#include "testsupport/test_machine.h"

namespace {

namespace err = platform::err;
using namespace platform::registry;

// One value as a test writes it: its name, its type tag and the raw bytes that must read back
// unchanged.
struct TypedValue {
  const char* name;
  ValueType type;
  std::vector<uint8_t> data;
};

// One value of every type, with bytes that a careless store would mangle (zeros, high bytes).
const std::vector<TypedValue>& everyType() {
  // A function-local static, so the list is built on first use; a forked child has its own copy
  // with the same contents, which lets the writing child and the reading parent walk the same
  // list.
  static const std::vector<TypedValue> values = {
      {"Nothing", kNone, {}},
      {"Text", kString, {'K', '3', '1', '0', 0}},
      {"Expandable", kExpandString, {'%', 'R', '%', '\\', 'x', 0}},
      {"Blob", kBinary, {0x00, 0xFF, 0x80, 0x00, 0x7F}},
      {"Number", kDword, {0x78, 0x56, 0x34, 0x12}},
      {"List", kMultiString, {'a', 0, 'b', 'c', 0, 0}},
  };
  return values;
}

// Runs body in a child process and returns its exit code.
int inChild(const std::function<int()>& body) {
  pid_t pid = ::fork();
  // _exit leaves without running destructors or atexit handlers, so the child never tears down the
  // fixture objects it inherited from the parent.
  if (pid == 0) _exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal, or ended any way other than exit, is reported as 100, a code that
  // no body in this file returns.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

class Registry : public ::testing::Test {
 protected:
  // A fresh machine for each test: its root holds the registry.db that the tests read, truncate
  // and rewrite.
  testsupport::TestMachine machine_;
};

TEST_F(Registry, ValuesOfEveryTypeSurviveAReopenFromAnotherProcess) {
  // The values are written in a child so that the parent reads them through a new open, which
  // proves they reached the file and were not only held in one process's memory.
  ASSERT_EQ(inChild([] {
              Key key;
              // create and setValue return an error code that is zero on success, so any nonzero
              // result ends the child with the number of the step that failed.
              if (Key::create(Root::LocalMachine, "SOFTWARE\\Kit\\Values", &key)) return 1;
              for (const auto& v : everyType()) {
                if (key.setValue(v.name, v.type, v.data)) return 2;
              }
              return 0;
            }),
            0);
  Key key;
  ASSERT_EQ(Key::open(Root::LocalMachine, "SOFTWARE\\Kit\\Values", &key), err::kSuccess);
  for (const auto& v : everyType()) {
    Value value;
    ASSERT_EQ(key.queryValue(v.name, &value), err::kSuccess) << v.name;
    EXPECT_EQ(value.type, v.type) << v.name;
    EXPECT_EQ(value.data, v.data) << v.name;
  }
  // The stored bytes 'K','3','1','0',0 end in a zero, which getString drops, giving the
  // four-character string.
  EXPECT_EQ(key.getString("Text"), "K310");
  // The Number bytes are stored low byte first, so 78 56 34 12 reads as 0x12345678.
  EXPECT_EQ(key.getDword("Number"), 0x12345678u);
  // The list's bytes split at each zero, and the second zero in a row ends the list: a, 0, b, c,
  // 0, 0 gives "a" and "bc".
  EXPECT_EQ(key.getMultiString("List"), (std::vector<std::string>{"a", "bc"}));
  // A typed getter answers nullopt for a value of another type instead of reinterpreting its
  // bytes.
  EXPECT_EQ(key.getString("Number"), std::nullopt);  // not a text

  // The two roots are apart.
  Key user;
  EXPECT_EQ(Key::open(Root::CurrentUser, "SOFTWARE\\Kit\\Values", &user), err::kFileNotFound);
}

TEST_F(Registry, SeveralProcessesWriteAtOnceWithoutLosingAChange) {
  // With 3 processes writing 40 values and 40 subkeys each, one lost change shows up as a count
  // below 120.
  constexpr int kProcesses = 3, kValues = 40;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) {
      Key key;
      // Every child creates the same key at about the same time, so create must also succeed when
      // another child made the key first.
      if (Key::create(Root::LocalMachine, "SOFTWARE\\Shared", &key)) _exit(1);
      for (int i = 0; i < kValues; ++i) {
        // Names such as p0v0 through p2v39 differ across processes, so each write adds a new entry
        // and none overwrites another.
        if (key.setDword("p" + std::to_string(p) + "v" + std::to_string(i), i)) _exit(2);
        Key sub;
        if (key.createSubkey("p" + std::to_string(p) + "k" + std::to_string(i), &sub)) _exit(3);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A nonzero exit names the failed step: 1 create, 2 setDword, 3 createSubkey.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  Key key;
  ASSERT_EQ(Key::open(Root::LocalMachine, "SOFTWARE\\Shared", &key), err::kSuccess);
  uint32_t subkeys = 0, values = 0;
  ASSERT_EQ(key.queryInfo(&subkeys, &values), err::kSuccess);
  EXPECT_EQ(subkeys, uint32_t{kProcesses * kValues});
  EXPECT_EQ(values, uint32_t{kProcesses * kValues});
}

// A missing file is a new machine, made whole before anyone sees it (processes that start at
// once all find it so); a file that exists and is empty was cut off: damage, for a new process
// as for one whose connection is open, and the file is left as it is.
TEST_F(Registry, AMissingFileIsBegunAnEmptyOneIsDamage) {
  const std::filesystem::path file = machine_.root() / "registry.db";
  // The test starts before any registry file exists, so the six children below race to make it.
  ASSERT_FALSE(std::filesystem::exists(file));
  constexpr int kProcesses = 6;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) {
      Key key;
      _exit(Key::create(Root::LocalMachine, "SOFTWARE\\P" + std::to_string(p), &key) == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a starting process met the file unmade";
  }
  for (const auto& entry : std::filesystem::directory_iterator(machine_.root())) {
    // No file with ".new-" in its name may remain in the root once the race is over.
    EXPECT_EQ(entry.path().filename().string().find(".new-"), std::string::npos) << entry.path();
  }
  Key open;
  ASSERT_EQ(Key::open(Root::LocalMachine, "SOFTWARE\\P0", &open), err::kSuccess);

  // The file is cut to zero bytes while `open` still holds a connection to it.
  std::filesystem::resize_file(file, 0);
  EXPECT_EQ(open.setDword("After", 1), err::kBadDb) << "emptied under an open connection";
  Key again;
  // A new open in this process meets the empty file and reports it as damage.
  EXPECT_EQ(Key::open(Root::LocalMachine, "SOFTWARE\\P1", &again), err::kBadDb);
  // A fresh process with no earlier connection must also get kBadDb and must not take the empty
  // file for a missing one and begin it again.
  EXPECT_EQ(inChild([] {
              Key key;
              return Key::create(Root::LocalMachine, "SOFTWARE\\New", &key) == err::kBadDb ? 0 : 1;
            }),
            0)
      << "a new process takes it for a new machine";
  std::string problem;
  EXPECT_EQ(verifyDatabase(&problem), err::kBadDb);
  // The problem text names the file and says it is empty.
  EXPECT_NE(problem.find(file.string() + ": the file is empty"), std::string::npos) << problem;
  EXPECT_EQ(std::filesystem::file_size(file), 0u) << "the damaged file is kept as it is";
}

// A batch is all or nothing; a call that fails inside it undoes only its own change.
TEST_F(Registry, ABatchKeepsAllOfItsChangesOrNone) {
  Key key;
  ASSERT_EQ(Key::create(Root::LocalMachine, "SOFTWARE\\Batch", &key), err::kSuccess);
  {
    // The Batch is never passed to the key calls; calls made while it lives belong to it, and
    // leaving the scope without commit drops them.
    Batch dropped;
    ASSERT_EQ(key.setDword("Dropped", 1), err::kSuccess);
    Key sub;
    ASSERT_EQ(key.createSubkey("DroppedKey", &sub), err::kSuccess);
  }
  // The counts start at 9 so that a queryInfo that wrote nothing fails the check.
  uint32_t subkeys = 9, values = 9;
  ASSERT_EQ(key.queryInfo(&subkeys, &values), err::kSuccess);
  EXPECT_EQ(subkeys + values, 0u) << "a batch ended without commit kept its changes";

  {
    Batch batch;
    ASSERT_EQ(key.setDword("First", 1), err::kSuccess);
    // Failed calls inside the batch do not spoil it: First and Kept\Below are still committed.
    EXPECT_EQ(key.deleteSubkey("Missing"), err::kFileNotFound);
    // An empty member is refused, since it would put two zeros in a row, and two zeros end a list.
    EXPECT_EQ(key.setMultiString("Bad", {"a", ""}), err::kInvalidParameter);
    Key sub;
    // createSubkey makes the intermediate key Kept as well as Below.
    ASSERT_EQ(key.createSubkey("Kept\\Below", &sub), err::kSuccess);
    ASSERT_EQ(sub.setString("Name", "K310"), err::kSuccess);
    ASSERT_EQ(batch.commit(), err::kSuccess);
  }
  // Read from another process, so the commit is known to have reached the file.
  EXPECT_EQ(inChild([] {
              Key key, sub;
              if (Key::open(Root::LocalMachine, "SOFTWARE\\Batch", &key)) return 1;
              if (key.getDword("First") != 1u) return 2;
              if (Key::open(Root::LocalMachine, "SOFTWARE\\Batch\\Kept\\Below", &sub)) return 3;
              return sub.getString("Name") == "K310" ? 0 : 4;
            }),
            0);
}

// A registry left in WAL mode by an older build is used as it is while another connection holds
// it, and switched to the rollback journal by the first open that finds it alone.
TEST_F(Registry, AFileLeftInWalModeIsSwitchedOnceNothingElseHoldsIt) {
  const std::filesystem::path file = machine_.root() / "registry.db";
  // The file is made in a child, so the parent holds no registry connection of its own.
  ASSERT_EQ(inChild([] {
              Key key;
              return Key::create(Root::LocalMachine, "SOFTWARE\\Old", &key) ? 1 : 0;
            }),
            0);
  auto journalMode = [](sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    std::string mode;
    if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      mode = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    return mode;
  };
  sqlite3* old = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &old), SQLITE_OK);
  // The library leaves the file in rollback-journal mode, which SQLite reports as "delete".
  ASSERT_EQ(journalMode(old), "delete");
  // Puts the file in the state an older build would leave it in.
  ASSERT_EQ(sqlite3_exec(old, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(journalMode(old), "wal");

  auto writeAndRead = [](uint32_t number) {
    return inChild([number] {
      Key key;
      if (Key::open(Root::LocalMachine, "SOFTWARE\\Old", &key)) return 1;
      if (key.setDword("Number", number)) return 2;
      return key.getDword("Number") == number ? 0 : 3;
    });
  };
  // While `old` still holds the file, the child must use WAL mode as it is.
  EXPECT_EQ(writeAndRead(1), 0) << "held by another connection";
  EXPECT_EQ(journalMode(old), "wal");
  sqlite3_close(old);

  // Once `old` is closed, the child's open finds the file alone and switches its mode back.
  EXPECT_EQ(writeAndRead(2), 0) << "alone";
  // After the switch, no -wal or -shm file is left beside the database.
  EXPECT_FALSE(std::filesystem::exists(file.string() + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(file.string() + "-shm"));
  sqlite3* now = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &now), SQLITE_OK);
  EXPECT_EQ(journalMode(now), "delete");
  sqlite3_close(now);
}

// Another user who may write the file marks it as WAL: the connections open on it fail their
// calls instead of mapping a -shm file, and the next open takes it back to the rollback journal.
TEST_F(Registry, AFileSwitchedToWalUnderOpenConnectionsIsNeverMapped) {
  const std::filesystem::path file = machine_.root() / "registry.db";
  EXPECT_EQ(inChild([&file] {
              Key key;
              if (Key::create(Root::LocalMachine, "SOFTWARE\\Marked", &key)) return 1;
              if (key.setDword("Number", 7)) return 2;
              // The file is opened raw while `key` still holds a connection to it.
              FILE* f = std::fopen(file.c_str(), "r+b");
              if (!f) return 3;
              // Bytes 18 and 19 of the SQLite header are the write and read format versions; the
              // value 2 there marks WAL.
              std::fseek(f, 18, SEEK_SET);
              std::fwrite("\x02\x02", 1, 2, f);
              // Changes the file change counter at offset 24, so the open connection reads the
              // header again on its next call.
              std::fseek(f, 24, SEEK_SET);
              std::fwrite("\x7f\x00\x00\x01", 1, 4, f);
              std::fclose(f);
              // The open connection must fail the read instead of going into WAL and mapping a
              // -shm file.
              if (key.getDword("Number").has_value()) return 4;
              if (std::filesystem::exists(file.string() + "-shm")) return 5;
              return 0;
            }),
            0);
  // A new process opens the file, finds the value intact and leaves no -shm file behind.
  EXPECT_EQ(inChild([] {
              Key key;
              if (Key::open(Root::LocalMachine, "SOFTWARE\\Marked", &key)) return 1;
              return key.getDword("Number") == 7u ? 0 : 2;
            }),
            0);
  EXPECT_FALSE(std::filesystem::exists(file.string() + "-shm"));
}

TEST_F(Registry, EnumerationFollowsCreationOrder) {
  Key key;
  ASSERT_EQ(Key::create(Root::LocalMachine, "SOFTWARE\\Order", &key), err::kSuccess);
  Key sub;
  // The names are not in alphabetical order, so a sorted enumeration would fail the checks below.
  for (const char* name : {"zeta", "Alpha", "mid"}) {
    ASSERT_EQ(key.createSubkey(name, &sub), err::kSuccess);
    ASSERT_EQ(key.setDword(name, 1), err::kSuccess);
  }
  ASSERT_EQ(key.setDword("zeta", 2), err::kSuccess);  // an update keeps its place
  ASSERT_EQ(key.deleteValue("Alpha"), err::kSuccess);
  ASSERT_EQ(key.setDword("Alpha", 3), err::kSuccess);  // made again: now last

  std::vector<std::string> subkeys, values;
  std::string name;
  uint32_t i = 0;
  // The loop stops at the first code that is not success; the next line checks that this code is
  // kNoMoreItems and not some other error.
  for (; key.enumSubkey(i, &name) == err::kSuccess; ++i) subkeys.push_back(name);
  EXPECT_EQ(key.enumSubkey(i, &name), err::kNoMoreItems);
  Value value;
  for (i = 0; key.enumValue(i, &name, &value) == err::kSuccess; ++i) values.push_back(name);
  EXPECT_EQ(key.enumValue(i, &name), err::kNoMoreItems);

  // Subkeys keep creation order; Alpha would come first if they were sorted ignoring case.
  EXPECT_EQ(subkeys, (std::vector<std::string>{"zeta", "Alpha", "mid"}));
  // Alpha was deleted and set again, so it now comes last; zeta was only updated and keeps first
  // place.
  EXPECT_EQ(values, (std::vector<std::string>{"zeta", "mid", "Alpha"}));
}

TEST_F(Registry, QueryWithTooSmallABufferAsksForMoreData) {
  Key key;
  ASSERT_EQ(Key::create(Root::LocalMachine, "SOFTWARE\\Sizes", &key), err::kSuccess);
  ASSERT_EQ(key.setString("Name", "MVL Language Monitor"), err::kSuccess);
  // The string's twenty characters plus the terminating zero.
  const uint32_t needed = 21;  // with its terminating zero

  uint32_t size = 0;
  ValueType type = kNone;
  // A null buffer makes the call a size query: it succeeds and sets both size and type.
  EXPECT_EQ(key.queryValue("Name", &type, nullptr, &size), err::kSuccess);
  EXPECT_EQ(size, needed);
  EXPECT_EQ(type, kString);

  char buffer[64] = {};
  size = 8;
  // A buffer that is too small gets kMoreData with the size it needs, and nothing is written into
  // it.
  EXPECT_EQ(key.queryValue("Name", &type, buffer, &size), err::kMoreData);
  EXPECT_EQ(size, needed);
  EXPECT_EQ(buffer[0], 0);  // nothing copied

  size = needed;
  // A buffer of exactly the needed size, zero included, is enough.
  EXPECT_EQ(key.queryValue("Name", &type, buffer, &size), err::kSuccess);
  EXPECT_STREQ(buffer, "MVL Language Monitor");
  EXPECT_EQ(key.queryValue("Missing", &type, buffer, &size), err::kFileNotFound);
}

TEST_F(Registry, NamesIgnoreCaseAndKeepTheirFirstSpelling) {
  Key created, opened;
  bool wasCreated = false;
  ASSERT_EQ(Key::create(Root::LocalMachine, "System\\CurrentControlSet\\Services\\Lptbridge",
                        &created, &wasCreated),
            err::kSuccess);
  EXPECT_TRUE(wasCreated);
  // Another spelling, with a trailing separator, opens the same key, so wasCreated is false.
  ASSERT_EQ(Key::create(Root::LocalMachine, "SYSTEM\\currentcontrolset\\SERVICES\\LPTBRIDGE\\",
                        &opened, &wasCreated),
            err::kSuccess);
  EXPECT_FALSE(wasCreated);
  ASSERT_EQ(created.setString("EasyName", "ABC123"), err::kSuccess);
  // A write under another spelling replaces the value but keeps the spelling it was first stored
  // under.
  ASSERT_EQ(opened.setString("EASYNAME", "renamed"), err::kSuccess);
  EXPECT_EQ(created.getString("easyname"), "renamed");

  std::string name;
  ASSERT_EQ(created.enumValue(0, &name), err::kSuccess);
  EXPECT_EQ(name, "EasyName");
  Key services;
  ASSERT_EQ(Key::open(Root::LocalMachine, "system\\CURRENTCONTROLSET\\services", &services),
            err::kSuccess);
  ASSERT_EQ(services.enumSubkey(0, &name), err::kSuccess);
  // Subkeys also enumerate under the spelling used when they were first made.
  EXPECT_EQ(name, "Lptbridge");
}

TEST_F(Registry, AKeyWithSubkeysIsDeletedOnlyAsATree) {
  Key print, sub;
  ASSERT_EQ(Key::create(Root::LocalMachine, "SOFTWARE\\Tree", &print), err::kSuccess);
  ASSERT_EQ(print.createSubkey("Drivers\\Version-2\\K310", &sub), err::kSuccess);
  ASSERT_EQ(sub.setString("Monitor", "MVL Language Monitor"), err::kSuccess);

  // A key that still has subkeys cannot be deleted on its own.
  EXPECT_EQ(print.deleteSubkey("Drivers"), err::kAccessDenied);
  EXPECT_EQ(print.deleteSubkey("drivers\\version-2\\k310"), err::kSuccess);
  // A handle to a deleted key stays valid as an object, but its calls return kKeyDeleted.
  EXPECT_EQ(sub.setString("Monitor", "x"), err::kKeyDeleted);  // its handle outlived it
  EXPECT_EQ(print.deleteSubkey("Drivers\\Version-2\\K310"), err::kFileNotFound);

  ASSERT_EQ(print.createSubkey("Drivers\\Version-2\\Other", &sub), err::kSuccess);
  // deleteTree removes Drivers together with everything below it.
  EXPECT_EQ(deleteTree(Root::LocalMachine, "SOFTWARE\\Tree\\Drivers"), err::kSuccess);
  Key gone;
  EXPECT_EQ(print.openSubkey("Drivers", &gone), err::kFileNotFound);
  uint32_t subkeys = 99;
  // queryInfo accepts a null for a count the caller does not want.
  ASSERT_EQ(print.queryInfo(&subkeys, nullptr), err::kSuccess);
  EXPECT_EQ(subkeys, 0u);
}

TEST_F(Registry, BadPathsAndNamesAreRefused) {
  struct Case {
    std::string path;
    uint32_t code;
  };
  // The cases are a leading separator, an empty part between separators, a 256-character name and
  // a NUL inside the path.
  const Case cases[] = {
      {"\\Leading", err::kBadPathname},
      {"Double\\\\Separator", err::kBadPathname},
      {std::string(256, 'k'), err::kInvalidParameter},
      {std::string("Nul\0Inside", 10), err::kInvalidParameter},
  };
  for (const auto& c : cases) {
    Key key;
    EXPECT_EQ(Key::create(Root::LocalMachine, c.path, &key), c.code) << c.path;
    // A refused create leaves the key closed.
    EXPECT_FALSE(key.isOpen());
  }
  Key key;
  EXPECT_EQ(Key::open(Root::LocalMachine, "Not\\There", &key), err::kFileNotFound);
  // 255 characters is the longest name accepted, one below the refused case above.
  ASSERT_EQ(Key::create(Root::LocalMachine, std::string(255, 'k'), &key), err::kSuccess);
  EXPECT_EQ(key.setMultiString("List", {"a", "", "b"}), err::kInvalidParameter);
  Key closed;
  // A key that was never opened refuses calls with kInvalidHandle.
  EXPECT_EQ(closed.setDword("x", 1), err::kInvalidHandle);
}

}  // namespace
