// What the service manager and the Spooler service agree on: the pid file in run/ carries a
// write lock (fcntl) for as long as the service lives, so a stale file after a crash is just a
// file, and the lock's holder is the running service's process id.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

namespace platform::services::detail {

inline constexpr const char* kSpoolerServiceName = "Spooler";
inline constexpr const char* kSpoolerProgram = "spoolerd";

std::filesystem::path spoolerPidFile();  // <root>/run/spoolerd.pid

// The process that holds the pid file's lock, or 0 when none does.
uint32_t lockHolder(const std::filesystem::path& pidFile);

// The state word the service writes into its pid file after its pid: "starting", "running",
// "stopping". Empty when the file cannot be read.
std::string stateWord(const std::filesystem::path& pidFile);

}  // namespace platform::services::detail
