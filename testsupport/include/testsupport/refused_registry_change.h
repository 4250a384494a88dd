// Makes the machine root's registry refuse one kind of change, as a full or failing disk would,
// while the object lives: the refusal is a trigger in the database file, so every process that
// uses the registry (the services too) meets it. Calls that make such a change fail with
// kCantWrite; everything else goes on.
#pragma once
#include <string>

namespace testsupport {

class RefusedRegistryChange {
 public:
  enum class Change { AddKey, RemoveKey, RemoveValue };
  // Refuses the change of a key or value whose name is `name` (any case). Throws
  // std::runtime_error when the registry file cannot take the trigger.
  RefusedRegistryChange(Change change, const std::string& name);
  ~RefusedRegistryChange();  // the registry takes every change again
  RefusedRegistryChange(const RefusedRegistryChange&) = delete;
  RefusedRegistryChange& operator=(const RefusedRegistryChange&) = delete;

 private:
  Change change_;
};

}  // namespace testsupport
