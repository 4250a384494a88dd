// Events, sections, waits and the files behind named objects, within and across processes.
#include "fork_child.h"
#include "platform/kernel_objects.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/machine_root.h"

namespace fs = std::filesystem;
using platform::Event;
using platform::Section;
using platform::WaitStatus;
namespace err = platform::err;

namespace {

// These names contain ':', '\\' and spaces, so the tests also check how such characters are
// escaped in object file names.
constexpr char kCommandEvent[] = "MVLUserDLLtoLangMon_LPT1:1234";
constexpr char kSectionName[] = "C:\\WINNT\\system32\\Veltrane LPT1:1234";
// A generous bound, so a slow machine does not fail a test that is working.
constexpr uint32_t kLong = 10000;  // ms; only reached when something is broken

// Returns a fresh directory under the temp directory each time; mkdtemp fills in the XXXXXX in
// place.
fs::path makeRoot() {
  std::string pattern = (fs::temp_directory_path() / "vt-kernel-XXXXXX").string();
  return fs::path(::mkdtemp(pattern.data()));
}

// Lists the file names in the current root's object directory, so tests can count the files left
// behind.
std::vector<std::string> objectFiles() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(platform::objectDirectory())) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

class KernelObjects : public ::testing::Test {
 protected:
  // Each test gets its own root, so objects and their files never carry over from one test to the
  // next; TearDown removes the whole tree.
  void SetUp() override {
    root_ = makeRoot();
    platform::setMachineRoot(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(KernelObjects, EventSetInOneProcessWakesWaiterInAnother) {
  auto command = Event::create(kCommandEvent, Event::ResetMode::Manual, false);
  auto ready = Event::create("child ready", Event::ResetMode::Manual, false);
  ASSERT_TRUE(command && ready);
  pid_t child = forkChild([] {
    auto event = Event::open(kCommandEvent);
    auto started = Event::open("child ready");
    if (!event || !started) return 2;
    started->set();
    // Exit code 2 means an open failed and 1 means the wait did not signal. ready only shows that
    // the child has opened the event, but because the event is manual reset, a set that lands
    // before the wait still ends it.
    return event->wait(kLong) == WaitStatus::Signaled ? 0 : 1;
  });
  ASSERT_EQ(ready->wait(kLong), WaitStatus::Signaled);
  command->set();
  EXPECT_EQ(exitCodeOf(child), 0);
}

// Sleeps on the words watch() looks at until done() holds; the time it took, or -1 when
// kLong passed first.
template <class Watch, class Done>
long long msUntil(Watch watch, Done done) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  for (;;) {
    const auto seen = watch();  // before done(): a change after it ends the wait at once
    if (done()) return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (Clock::now() - start >= std::chrono::milliseconds(kLong)) return -1;
    // Sleeps until one of the watched words differs from seen, or until kLong passes. The loop
    // then checks done() and the overall deadline again.
    platform::waitForChange(seen, kLong);
  }
}

TEST_F(KernelObjects, WaitForChangeWakesOnAResetAndOnASectionWakeInAnotherProcess) {
  auto busy = Event::create(kCommandEvent, Event::ResetMode::Manual, true);
  auto section = Section::create(kSectionName, 1024);
  auto ready = Event::create("child ready", Event::ResetMode::Auto, false);
  ASSERT_TRUE(busy && section && ready);
  pid_t child = forkChild([] {
    auto event = Event::open(kCommandEvent);
    auto shared = Section::open(kSectionName);
    auto started = Event::open("child ready");
    if (!event || !shared || !started) return 2;
    // Watches the event's word and word 0 of the section together, so either change wakes the
    // child.
    auto both = [&] { return std::array<platform::WordWatch, 2>{event->watch(), shared->watch(0)}; };
    auto byte0 = [&] { return std::atomic_ref<unsigned char>(*reinterpret_cast<unsigned char*>(shared->view().data())).load(); };
    // Without a wake each wait would last its whole kLong.
    started->set();
    const long long reset = msUntil(both, [&] { return !event->isSet(); });
    started->set();
    const long long written = msUntil(both, [&] { return byte0() == 7; });
    // Both waits must have ended well under kLong: a reset seen after 25 ms passes, and one seen
    // after 6000 ms fails.
    return reset >= 0 && reset < kLong / 2 && written >= 0 && written < kLong / 2 ? 0 : 1;
  });
  // The child is most likely asleep when the change comes; if not, it sees the change at once.
  ASSERT_EQ(ready->wait(kLong), WaitStatus::Signaled);
  // The pause gives the child time to fall asleep in waitForChange, so the reset usually has to
  // wake it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  busy->reset();
  ASSERT_EQ(ready->wait(kLong), WaitStatus::Signaled);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The byte is stored before wake(0), so the woken child's done() already sees 7.
  std::atomic_ref<unsigned char>(*reinterpret_cast<unsigned char*>(section->view().data())).store(7);
  section->wake(0);
  EXPECT_EQ(exitCodeOf(child), 0);
}

TEST_F(KernelObjects, ResetModes) {
  struct Case {
    Event::ResetMode mode;
    WaitStatus secondWait;
    bool setAfterWaits;
  };
  // Manual stays set after a successful wait, while auto is cleared by it; the second wait(0) and
  // isSet() tell the two apart.
  for (const Case& c : {Case{Event::ResetMode::Manual, WaitStatus::Signaled, true},
                        Case{Event::ResetMode::Auto, WaitStatus::Timeout, false}}) {
    auto event = Event::create("", c.mode, false);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->wait(0), WaitStatus::Timeout);
    event->set();
    event->set();  // setting a set event changes nothing
    EXPECT_EQ(event->wait(0), WaitStatus::Signaled);
    EXPECT_EQ(event->wait(0), c.secondWait);
    EXPECT_EQ(event->isSet(), c.setAfterWaits);
    event->reset();
    EXPECT_FALSE(event->isSet());
    // After a reset both modes time out, even with a 1 ms wait.
    EXPECT_EQ(event->wait(1), WaitStatus::Timeout);
  }
}

// Two children wait on one auto-reset event, and one set must release exactly one of them.
TEST_F(KernelObjects, AutoResetReleasesOneWaiterPerSet) {
  auto event = Event::create("auto", Event::ResetMode::Auto, false);
  std::array<pid_t, 2> children{};
  for (pid_t& child : children) {
    child = forkChild([] {
      auto mine = Event::open("auto");
      return mine && mine->wait(kLong) == WaitStatus::Signaled ? 0 : 1;
    });
  }
  event->set();
  int status = 0;
  // waitpid(-1) returns whichever child ends first. The other must still be running, which WNOHANG
  // shows as 0.
  pid_t first = ::waitpid(-1, &status, 0);
  ASSERT_TRUE(first == children[0] || first == children[1]);
  EXPECT_EQ(status, 0);
  pid_t second = first == children[0] ? children[1] : children[0];
  EXPECT_EQ(::waitpid(second, &status, WNOHANG), 0) << "one set released both waiters";
  // The released waiter used up the set, so the event is clear again.
  EXPECT_FALSE(event->isSet());
  // A second set frees the remaining child, so the test leaves no process behind.
  event->set();
  EXPECT_EQ(exitCodeOf(second), 0);
}

// The second create ignores its own mode and state and gets the first event's auto mode and set
// state.
TEST_F(KernelObjects, CreatingAnExistingEventKeepsItsModeAndState) {
  auto first = Event::create(kCommandEvent, Event::ResetMode::Auto, true);
  bool existed = false;
  auto second = Event::create(kCommandEvent, Event::ResetMode::Manual, false, &existed);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(existed);
  EXPECT_EQ(platform::lastError(), err::kAlreadyExists);
  EXPECT_TRUE(second->isSet());
  EXPECT_EQ(second->wait(0), WaitStatus::Signaled);
  EXPECT_FALSE(first->isSet());  // auto reset, seen through the other handle

  // A new name leaves existed false and sets the last error back to kSuccess, even though the call
  // before it left kAlreadyExists.
  bool fresh = true;
  auto third = Event::create("another", Event::ResetMode::Manual, false, &fresh);
  EXPECT_FALSE(fresh);
  EXPECT_EQ(platform::lastError(), err::kSuccess);
}

TEST_F(KernelObjects, FailuresLeaveTheirCode) {
  struct Case {
    std::function<bool()> call;
    uint32_t code;
  };
  // One hundred ':' escape to 300 bytes, over the name length the create accepts, so it fails with
  // kFilenameExcedRange.
  const std::string tooLong(100, ':');  // three bytes each once escaped
  // Named sections of size 0 or SIZE_MAX are parameter errors, while an unnamed SIZE_MAX section
  // fails for lack of memory.
  const Case cases[] = {
      {[] { return Event::open("missing") != nullptr; }, err::kFileNotFound},
      {[] { return Section::open("missing") != nullptr; }, err::kFileNotFound},
      {[] { return Section::create("zero", 0) != nullptr; }, err::kInvalidParameter},
      {[] { return Section::create("huge", SIZE_MAX) != nullptr; }, err::kInvalidParameter},
      {[] { return Section::create("", SIZE_MAX) != nullptr; }, err::kNotEnoughMemory},
      {[&] { return Event::create(tooLong, Event::ResetMode::Manual, false) != nullptr; },
       err::kFilenameExcedRange},
      {[] { return Event::open("") != nullptr; }, err::kInvalidParameter},
  };
  for (const Case& c : cases) {
    // The error is cleared before each call, so a code left by an earlier case cannot make a case
    // pass.
    platform::setLastError(0);
    EXPECT_FALSE(c.call());
    EXPECT_EQ(platform::lastError(), c.code);
  }
}

TEST_F(KernelObjects, SectionWrittenInOneProcessIsReadInAnother) {
  auto section = Section::create(kSectionName, 1024);
  ASSERT_TRUE(section);
  ASSERT_EQ(section->size(), 1024u);
  // A new section reads as all zero bytes.
  for (std::byte b : section->view()) ASSERT_EQ(b, std::byte{0});
  pid_t child = forkChild([] {
    auto mine = Section::open(kSectionName);
    if (!mine || mine->size() != 1024) return 1;
    // The child writes 12 bytes and flushes them, and the parent sees them through its own mapping
    // of the same file.
    std::memcpy(mine->view().data(), "\x2b" "1234567@MVL", 12);
    return mine->flush() ? 0 : 1;
  });
  ASSERT_EQ(exitCodeOf(child), 0);
  EXPECT_EQ(std::memcmp(section->view().data(), "\x2b" "1234567@MVL", 12), 0);

  bool existed = false;
  // Creating again with a larger size returns the existing section and sets existed.
  auto again = Section::create(kSectionName, 4096, &existed);
  ASSERT_TRUE(again);
  EXPECT_TRUE(existed);
  EXPECT_EQ(again->size(), 1024u);  // an existing section keeps its size
}

// Objects live under the machine root. Switching roots hides the first event and lets the same
// name be created fresh, while the old handle keeps its own state.
TEST_F(KernelObjects, TwoRootsDoNotSeeEachOthersObjects) {
  auto here = Event::create(kCommandEvent, Event::ResetMode::Manual, true);
  const fs::path other = makeRoot();
  platform::setMachineRoot(other);
  EXPECT_EQ(Event::open(kCommandEvent), nullptr);
  bool existed = true;
  auto there = Event::create(kCommandEvent, Event::ResetMode::Manual, false, &existed);
  EXPECT_FALSE(existed);
  EXPECT_FALSE(there->isSet());
  EXPECT_TRUE(here->isSet());
  // The other root's event is closed before switching back and removing that tree.
  there.reset();
  platform::setMachineRoot(root_);
  fs::remove_all(other);
}

// The mapping from a name to its file and the event's bytes are what other programs rely on.
TEST_F(KernelObjects, EventFileHasTheDocumentedNameModeAndLayout) {
  auto event = Event::create(kCommandEvent, Event::ResetMode::Auto, false);
  // An event's file is "event." followed by the escaped name, with ':' written as %3A. It must
  // have mode 0600 and be 64 bytes long.
  const fs::path file = platform::objectDirectory() / "event.MVLUserDLLtoLangMon_LPT1%3A1234";
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 64);

  auto bytes = [&] {
    std::ifstream in(file, std::ios::binary);
    std::array<unsigned char, 16> head{};
    in.read(reinterpret_cast<char*>(head.data()), head.size());
    return head;
  };
  const std::array<unsigned char, 16> unset = {'V', 'E', 'V', 'T', 1, 0, 0, 0,
                                               1,   0,   0,   0,   0, 0, 0, 0};
  EXPECT_EQ(bytes(), unset);
  event->set();
  // Setting the event shows up in the file, in byte 12.
  EXPECT_EQ(bytes()[12], 1);

  auto section = Section::create(kSectionName, 1024);
  // A section's file is exactly its size; in its name '\\' is written as %5C and ' ' as %20.
  EXPECT_EQ(fs::file_size(platform::objectDirectory() /
                          "section.C%3A%5CWINNT%5Csystem32%5CVeltrane%20LPT1%3A1234"),
            1024u);
}

// Any holder of an object's file can cut it short; that must fail only the objects on it.
TEST_F(KernelObjects, ObjectCutShortByAnotherProcessFailsOnlyItself) {
  auto section = Section::create(kSectionName, 1024);
  auto event = Event::create(kCommandEvent, Event::ResetMode::Manual, true);
  auto other = Section::create("untouched", 1024);
  ASSERT_TRUE(section && event && other);
  std::memcpy(other->view().data(), "kept", 4);
  const fs::path dir = platform::objectDirectory();
  for (const char* file : {"section.C%3A%5CWINNT%5Csystem32%5CVeltrane%20LPT1%3A1234",
                           "event.MVLUserDLLtoLangMon_LPT1%3A1234"}) {
    // Both files are cut to zero from outside while this process still maps them.
    ASSERT_EQ(::truncate((dir / file).c_str(), 0), 0) << file;
  }
  // Nothing has touched the mapping yet, so the section is not marked damaged so far.
  EXPECT_FALSE(section->damaged());

  // Reading and writing past the file's new end would raise SIGBUS; the process lives on.
  EXPECT_EQ(section->view()[512], std::byte{0});
  section->view()[512] = std::byte{7};
  // The access past the new end is caught and marks only this section as damaged.
  EXPECT_TRUE(section->damaged());
  // The cut event reads as unset and is marked damaged, while the untouched section keeps its
  // data.
  EXPECT_FALSE(event->isSet());
  EXPECT_TRUE(event->damaged());
  EXPECT_FALSE(other->damaged());
  EXPECT_EQ(std::memcmp(other->view().data(), "kept", 4), 0);
}

// The guard takes only faults on its own mappings: any other bus error still ends the process.
TEST(KernelObjectsDeathTest, BusErrorOutsideObjectsStillEndsTheProcess) {
  const fs::path root = makeRoot();
  platform::setMachineRoot(root);
  auto section = Section::create("guarded", 1024);  // puts the guard in place
  ASSERT_TRUE(section);
  const fs::path file = root / "plain";
  // The child maps a plain file, cuts it to zero and reads inside the mapping. Exit code 3 marks a
  // setup failure, so it is not counted as the expected death.
  EXPECT_EXIT(
      {
        int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 0 || ::ftruncate(fd, 4096) != 0) ::_exit(3);
        auto* p = static_cast<volatile char*>(::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
        if (p == MAP_FAILED || ::ftruncate(fd, 0) != 0) ::_exit(3);
        (void)p[100];
        ::_exit(0);
      },
      // Killed by SIGBUS, or ended by a sanitizer's own bus error handler.
      [](int status) {
        return WIFSIGNALED(status) ? WTERMSIG(status) == SIGBUS
                                   : WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 3;
      },
      "");
  section.reset();
  fs::remove_all(root);
}

// With VELTRANE_GROUP naming the caller's group, object files get mode 0660 and that group. A
// group that does not exist leaves them at 0600.
TEST_F(KernelObjects, VeltraneGroupOpensFilesToThatGroupOnly) {
  struct group* own = ::getgrgid(::getgid());
  ASSERT_TRUE(own);
  struct Case {
    std::string group;
    mode_t mode;
  };
  const Case cases[] = {{own->gr_name, 0660}, {"no-such-group-here", 0600}};
  for (const Case& c : cases) {
    // A root of its own per case: a root shared with a group is refused once no group is set.
    const fs::path root = makeRoot();
    platform::setMachineRoot(root);
    ::setenv("VELTRANE_GROUP", c.group.c_str(), 1);
    auto event = Event::create("grouped", Event::ResetMode::Manual, false);
    struct stat info {};
    ASSERT_EQ(::stat((platform::objectDirectory() / "event.grouped").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, c.mode) << c.group;
    if (c.mode == 0660) {
      EXPECT_EQ(info.st_gid, own->gr_gid);
      // The directories that hold the objects were made while the group was set: the group
      // can reach them, other users cannot.
      for (const fs::path& dir : {platform::runDirectory(), platform::objectDirectory()}) {
        ASSERT_EQ(::stat(dir.c_str(), &info), 0);
        // 02770 means setgid, so new files take the directory's group, plus rwx for the owner and
        // the group only.
        EXPECT_EQ(info.st_mode & 07777, 02770u) << dir;
        EXPECT_EQ(info.st_gid, own->gr_gid) << dir;
      }
    }
    event.reset();
    ::unsetenv("VELTRANE_GROUP");
    fs::remove_all(root);
  }
  // The fixture's root is set again so that later code and TearDown work on it.
  platform::setMachineRoot(root_);
}

// A program that follows the documented layout and locking can publish an event itself.
TEST_F(KernelObjects, OpensAnEventPublishedByAnotherImplementation) {
  // The file is written by hand with the 64-byte layout and byte 12 set, then held with a shared
  // flock, the way another implementation would hold it.
  const fs::path file = platform::objectDirectory() / "event.foreign";
  {
    std::ofstream out(file, std::ios::binary);
    const unsigned char layout[64] = {'V', 'E', 'V', 'T', 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    out.write(reinterpret_cast<const char*>(layout), sizeof layout);
  }
  int holder = ::open(file.c_str(), O_RDWR);
  // The shared lock counts as a holder, so closing this process's only Event handle must leave the
  // file in place.
  ASSERT_EQ(::flock(holder, LOCK_SH), 0);
  auto event = Event::open("foreign");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->wait(0), WaitStatus::Signaled);
  EXPECT_TRUE(event->isSet());  // manual reset
  event.reset();
  EXPECT_TRUE(fs::exists(file));  // the other holder keeps it
  ::close(holder);
}

// There are two handles on each object. The files stay while any handle is open and go with the
// last close.
TEST_F(KernelObjects, FilesGoWithTheLastClose) {
  auto first = Event::create(kCommandEvent, Event::ResetMode::Manual, false);
  auto second = Event::open(kCommandEvent);
  auto section = Section::create(kSectionName, 1024);
  auto sectionAgain = Section::open(kSectionName);
  EXPECT_EQ(objectFiles().size(), 2u);
  first.reset();
  section.reset();
  EXPECT_EQ(objectFiles().size(), 2u);
  second.reset();
  sectionAgain.reset();
  EXPECT_TRUE(objectFiles().empty());
}

// A creator killed with SIGKILL never closes its handles, so its files stay behind. The next
// creation has to recognise them as orphans.
TEST_F(KernelObjects, FilesOfKilledHoldersAreRemovedAndNotReused) {
  auto ready = Event::create("ready", Event::ResetMode::Manual, false);
  pid_t child = forkChild([] {
    auto event = Event::create(kCommandEvent, Event::ResetMode::Manual, true);
    auto section = Section::create(kSectionName, 1024);
    if (!event || !section) return 1;
    Event::open("ready")->set();
    ::pause();
    return 0;
  });
  ASSERT_EQ(ready->wait(kLong), WaitStatus::Signaled);
  ::kill(child, SIGKILL);
  // exitCodeOf reports a signal death as 128 plus the signal number.
  EXPECT_EQ(exitCodeOf(child), 128 + SIGKILL);

  // The orphan is not handed out as existing: a new event starts in the state it is made with.
  bool existed = true;
  auto event = Event::create(kCommandEvent, Event::ResetMode::Manual, false, &existed);
  EXPECT_FALSE(existed);
  EXPECT_FALSE(event->isSet());
  // That creation also swept the other orphan.
  EXPECT_EQ(Section::open(kSectionName), nullptr);
  const auto files = objectFiles();
  // Only "ready" and the new event remain in the directory.
  EXPECT_EQ(files.size(), 2u) << "ready and the new event only";
}

// Four auto-reset events per case: waitAny must report the lowest set index and use up only that
// event.
TEST_F(KernelObjects, WaitAnyReportsTheLowestReadyIndex) {
  struct Case {
    std::vector<int> set;
    WaitStatus status;
    std::size_t index;
  };
  // The case {3, 1} sets both events: index 1 wins and event 3 stays set.
  const Case cases[] = {
      {{}, WaitStatus::Timeout, 0},
      {{2}, WaitStatus::Signaled, 2},
      {{3, 1}, WaitStatus::Signaled, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<Event>> events;
    std::vector<platform::Waitable*> objects;
    for (int i = 0; i < 4; ++i) {
      events.push_back(Event::create("", Event::ResetMode::Auto, false));
      objects.push_back(events.back().get());
    }
    for (int i : c.set) events[i]->set();
    // With nothing set, the 20 ms wait ends in Timeout.
    auto result = platform::waitAny(objects, 20);
    EXPECT_EQ(result.status, c.status);
    if (c.status == WaitStatus::Signaled) {
      EXPECT_EQ(result.index, c.index);
      for (int i : c.set) {  // only the reported one was consumed
        EXPECT_EQ(events[i]->isSet(), static_cast<std::size_t>(i) != c.index);
      }
    }
  }
}

// There are 64 events, and the child sets e41 after 20 ms; the parent's wait must wake across
// processes at that index.
TEST_F(KernelObjects, WaitAnyWakesAcrossProcesses) {
  std::vector<std::unique_ptr<Event>> events;
  std::vector<platform::Waitable*> objects;
  for (int i = 0; i < 64; ++i) {
    events.push_back(Event::create("e" + std::to_string(i), Event::ResetMode::Manual, false));
    objects.push_back(events.back().get());
  }
  pid_t child = forkChild([] {
    platform::sleepMs(20);
    auto event = Event::open("e41");
    return event && event->set() ? 0 : 1;
  });
  auto result = platform::waitAny(objects, kLong);
  EXPECT_EQ(result.status, WaitStatus::Signaled);
  EXPECT_EQ(result.index, 41u);
  EXPECT_EQ(exitCodeOf(child), 0);

  // Listing the same object twice makes the wait fail with kInvalidParameter.
  objects.push_back(objects.front());
  EXPECT_EQ(platform::waitAny(objects, 0).status, WaitStatus::Failed);
  EXPECT_EQ(platform::lastError(), err::kInvalidParameter);
}

}  // namespace
