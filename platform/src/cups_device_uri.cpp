// The one encoding of a port in the CUPS backend's device URI, shared by setup (which writes the
// queue's URI) and the backend (which reads it back through libcups).
#include <cups/cups.h>

#include <cstring>
#include <string>
#include <string_view>

#include "platform/spooler.h"

namespace platform::spooler {
namespace {

constexpr std::string_view kScheme = "veltrane";

bool keptAsIs(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' ||
         c == '.' || c == '_' || c == '-';
}

}  // namespace

std::string cupsDeviceUriOfPort(std::string_view port) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = std::string(kScheme) + ":/";
  for (unsigned char c : port) {
    if (keptAsIs(c)) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0x0F];
    }
  }
  return uri;
}

std::string portOfCupsDeviceUri(std::string_view uri) {
  // libcups decodes "%00" into the end of its text: "LPT%00" would be read as the port "LPT".
  if (uri.size() >= HTTP_MAX_URI || uri.find('\0') != std::string_view::npos ||
      uri.find("%00") != std::string_view::npos) {
    return {};
  }
  const std::string text(uri);
  char scheme[32], user[256], host[HTTP_MAX_HOST], resource[HTTP_MAX_URI];
  int portNumber = 0;
  const http_uri_status_t status =
      httpSeparateURI(HTTP_URI_CODING_ALL, text.c_str(), scheme, sizeof scheme, user, sizeof user,
                      host, sizeof host, &portNumber, resource, sizeof resource);
  if (status < HTTP_URI_STATUS_OK || kScheme != scheme) return {};
  // The path always begins with one slash of its own; a port may begin with another.
  const char* path = resource[0] == '/' ? resource + 1 : resource;
  return *path ? std::string(path) : std::string(host);
}

}  // namespace platform::spooler
