/*
 * Adds or updates a CUPS printer whose device is the port's backend URI. It then records the
 * queue, and any server that was given, under the printer's registry key. The CUPS request comes
 * first: if the server cannot be reached or refuses the request, the registry is left untouched.
 * Failures come back as text in CupsOutcome.
 */
#include "cups_queue.h"

#include <cups/cups.h>

#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/spooler.h"

namespace setup {

namespace reg = platform::registry;

CupsOutcome createCupsQueue(const std::string& printer, const std::string& port,
                            const std::string& queue, const std::string& server) {
  // An empty server means the client's default from cupsServer().
  const std::string host = server.empty() ? cupsServer() : server;
  // A server given as a socket path is reached through it; the port number is then ignored.
  http_t* http = httpConnect2(host.c_str(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                              30000, nullptr);
  if (!http) return {false, "cannot reach the CUPS server " + host};

  char uri[HTTP_MAX_URI];
  // The queue name is escaped into the /printers/ path on host localhost.
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0,
                   "/printers/%s", queue.c_str());
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_ADD_MODIFY_PRINTER);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  ippAddString(request, IPP_TAG_PRINTER, IPP_TAG_URI, "device-uri", nullptr,
               platform::spooler::cupsDeviceUriOfPort(port).c_str());
  ippAddString(request, IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-info", nullptr, printer.c_str());
  // Enabled and accepting jobs at once.
  ippAddInteger(request, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", IPP_PSTATE_IDLE);
  ippAddBoolean(request, IPP_TAG_PRINTER, "printer-is-accepting-jobs", 1);
  // The response is freed unread; the outcome comes from cupsLastError, read before the connection
  // closes.
  ippDelete(cupsDoRequest(http, request, "/admin/"));
  const ipp_status_t status = cupsLastError();
  const std::string statusText = cupsLastErrorString();
  httpClose(http);
  // Any status above IPP_STATUS_OK_CONFLICTING is outside the success range and counts as failure.
  if (status > IPP_STATUS_OK_CONFLICTING) return {false, statusText};

  reg::Key key;
  const std::string path = "SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\" + printer;
  uint32_t rc = reg::Key::open(reg::Root::LocalMachine, path, &key);
  if (rc == 0) rc = key.setString("CUPS Queue", queue);
  // No server removes any earlier "CUPS Server" value, and a missing value is not an error.
  if (rc == 0 && server.empty()) {
    rc = key.deleteValue("CUPS Server");
    if (rc == platform::err::kFileNotFound) rc = 0;  // the default server: no value
  } else if (rc == 0) {
    rc = key.setString("CUPS Server", server);
  }
  if (rc != 0)
    return {false, "the printer's record cannot be written: " + platform::systemErrorText(rc)};
  return {true, {}};
}

}  // namespace setup
