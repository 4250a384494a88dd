// The registry of a machine root, stored in SQLite (<root>/registry.db). Keys have
// case-insensitive names (the letter case they were created with is kept and shown), values are
// typed, enumeration by index follows creation order and is stable while nothing is added or
// deleted. Several processes may use it at once; every change is atomic.
//
// Calls return a Win32 code (0 = success), as the Win32 registry functions do.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/export.h"

namespace platform::registry {

enum class Root { LocalMachine, CurrentUser };

enum ValueType : uint32_t {
  kNone = 0,
  kString = 1,        // REG_SZ: bytes of the text with its terminating zero
  kExpandString = 2,  // REG_EXPAND_SZ
  kBinary = 3,
  kDword = 4,        // 32-bit little-endian number
  kMultiString = 7,  // REG_MULTI_SZ: zero-terminated texts closed by an empty one
};

struct Value {
  ValueType type = kNone;
  std::vector<uint8_t> data;
};

// An open key. Paths below a key use '\' as separator; a trailing '\' is ignored.
class VT_PLATFORM_API Key {
 public:
  Key();  // not open
  ~Key();
  Key(Key&&) noexcept;
  Key& operator=(Key&&) noexcept;

  bool isOpen() const;

  // Creates the key and its missing parents, or opens it; *created tells which.
  [[nodiscard]] static uint32_t create(Root root, std::string_view path, Key* out,
                                       bool* created = nullptr);
  [[nodiscard]] uint32_t createSubkey(std::string_view path, Key* out,
                                      bool* created = nullptr) const;
  // kFileNotFound when the key does not exist.
  [[nodiscard]] static uint32_t open(Root root, std::string_view path, Key* out);
  [[nodiscard]] uint32_t openSubkey(std::string_view path, Key* out) const;

  // Win32 semantics: with data == nullptr only *size is set; when *size is too small,
  // kMoreData and *size is the size needed. kFileNotFound for a missing value. An empty name
  // is the key's default value.
  [[nodiscard]] uint32_t queryValue(std::string_view name, ValueType* type, void* data,
                                    uint32_t* size) const;
  [[nodiscard]] uint32_t queryValue(std::string_view name, Value* out) const;
  [[nodiscard]] uint32_t setValue(std::string_view name, ValueType type,
                                  std::span<const uint8_t> data);
  [[nodiscard]] uint32_t deleteValue(std::string_view name);

  // kNoMoreItems past the end.
  [[nodiscard]] uint32_t enumValue(uint32_t index, std::string* name, Value* value = nullptr) const;
  [[nodiscard]] uint32_t enumSubkey(uint32_t index, std::string* name) const;
  [[nodiscard]] uint32_t queryInfo(uint32_t* subkeyCount, uint32_t* valueCount) const;

  // Deletes a subkey that has no subkeys of its own (kAccessDenied otherwise), with its values.
  [[nodiscard]] uint32_t deleteSubkey(std::string_view path);
  // Deletes a subkey with everything below it.
  [[nodiscard]] uint32_t deleteTree(std::string_view path);

  // Conveniences over the calls above.
  std::optional<std::string> getString(std::string_view name) const;  // kString/kExpandString
  std::optional<uint32_t> getDword(std::string_view name) const;
  std::optional<std::vector<std::string>> getMultiString(std::string_view name) const;
  [[nodiscard]] uint32_t setString(std::string_view name, std::string_view text,
                                   ValueType type = kString);
  [[nodiscard]] uint32_t setDword(std::string_view name, uint32_t number);
  [[nodiscard]] uint32_t setMultiString(std::string_view name,
                                        const std::vector<std::string>& texts);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Deletes a key with everything below it under a root.
[[nodiscard]] VT_PLATFORM_API uint32_t deleteTree(Root root, std::string_view path);

// Makes every change this thread makes through the registry calls, from here to commit(), one
// transaction: the file is synced once instead of once per change. Meanwhile the other threads
// of the process and the writers of other processes wait for it; readers of other processes see
// the registry as it was until the commit. A call that fails inside the batch undoes only its own
// change. Ended without commit(), the batch undoes all of its changes.
class VT_PLATFORM_API Batch {
 public:
  Batch();
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  // kSuccess; the code of a batch that could not begin, or kCantWrite when the commit failed
  // (nothing of the batch is kept then).
  [[nodiscard]] uint32_t commit();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Checks the machine root's registry database file as a whole. kSuccess; kBadDb when the file
// is damaged, with *problem naming the file and the fault; another code when it cannot be
// opened. Calls on a damaged registry fail with kBadDb.
[[nodiscard]] VT_PLATFORM_API uint32_t verifyDatabase(std::string* problem);

}  // namespace platform::registry
