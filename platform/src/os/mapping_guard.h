// Shared files that another process truncates under our mapping.
//
// An access past the end of a mapped file's data raises SIGBUS, which would end the whole
// process for one client's damaged object. A guarded mapping survives it: the handler puts
// zero-filled private memory over the whole mapping, marks it damaged and lets the access go
// on. The owner sees damaged() and ends whatever used the object; the other objects and the
// process live on. Faults outside guarded mappings go to the handler that was there before.
#pragma once
#include <cstddef>

namespace platform::detail {

class MappingGuard {
 public:
  MappingGuard() = default;
  MappingGuard(void* base, std::size_t length);  // the length as mapped
  ~MappingGuard();
  MappingGuard(MappingGuard&& other) noexcept;
  MappingGuard& operator=(MappingGuard&& other) noexcept;
  MappingGuard(const MappingGuard&) = delete;
  MappingGuard& operator=(const MappingGuard&) = delete;

  // Whether the file was found cut short under the mapping (the view then reads zeros).
  bool damaged() const;
  // Keeps guarding for the life of the process (a mapping that is never unmapped).
  void keepForever() { slot_ = nullptr; }

  struct Slot;

 private:
  Slot* slot_ = nullptr;
};

}  // namespace platform::detail
