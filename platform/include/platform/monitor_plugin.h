/* The plug-in interface between the Spooler service and a language monitor. The service loads
 * the monitor's DLL (a shared object, whatever its file name) from the system directory and calls
 * its one export, VtInitializeMonitor. All calls for one port come from one thread at a time;
 * calls for different ports may come from different threads at once. */
#ifndef VELTRANE_PLATFORM_MONITOR_PLUGIN_H
#define VELTRANE_PLATFORM_MONITOR_PLUGIN_H
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VT_MONITOR_ABI_VERSION 1u

typedef struct VtMonitorHost {
  uint32_t abiVersion;
  const char* machineRoot; /* host path of the machine root */
  const char* monitorName; /* the name the monitor was added with */
  void* hostContext;
  /* Writes one line to the service's log (<root>/run/spoolerd.log). */
  void (*log)(void* hostContext, const char* line);
} VtMonitorHost;

typedef struct VtMonitorOps {
  uint32_t abiVersion;
  /* Returns a port context, or NULL (then the job fails). */
  void* (*openPort)(void* monitor, const char* portName);
  /* 0 or a Win32 code. */
  uint32_t (*startDocPort)(void* port, const char* printerName, uint32_t jobId,
                           const char* documentName, const char* datatype);
  uint32_t (*writePort)(void* port, const uint8_t* data, uint32_t size, uint32_t* written);
  uint32_t (*endDocPort)(void* port);
  void (*closePort)(void* port);
  /* A control request (one line of text) from monitorControl(); *answer is malloc'd text that
   * the service frees. 0 or a Win32 code. May be NULL. */
  uint32_t (*control)(void* monitor, const char* request, char** answer);
  /* Ends the monitor before the service unloads it. */
  void (*shutdown)(void* monitor);
} VtMonitorOps;

/* The plug-in's export. Returns its operations and sets *monitor, or NULL on failure. */
typedef const VtMonitorOps* (*VtInitializeMonitorFn)(const VtMonitorHost* host, void** monitor);
#define VT_MONITOR_ENTRY "VtInitializeMonitor"

#ifdef __cplusplus
}
#endif
#endif
