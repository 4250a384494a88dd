// The ports of the monitor, each with the emulated printer that serves it.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "k310.h"
#include "platform/thread_safety.h"

namespace mvlmon {

class ClientSession;

// The emulated printer of one spooler port and the connections it serves.
struct Port {
  explicit Port(std::string portName) : name(std::move(portName)) {}
  const std::string name;
  platform::sync::Mutex mutex;
  K310 printer VT_GUARDED_BY(mutex);
  std::vector<std::shared_ptr<ClientSession>> connections VT_GUARDED_BY(mutex);
  // What the printer printed, in order (numbered from 1), as saved.
  struct Printed {
    int number = 0;
    PrintedSheet::Kind kind = PrintedSheet::Kind::Receipt;
    int width = 0, height = 0;
    std::string image, text;  // the files, empty when not saved
    std::string firstText;
  };
  std::vector<Printed> printed VT_GUARDED_BY(mutex);
};

}  // namespace mvlmon
