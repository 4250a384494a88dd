// The port in the CUPS backend's device URI: setup writes it, the backend reads it back through
// libcups. The URIs are the ones queues already hold, byte for byte, and every port comes back.
#include <gtest/gtest.h>

#include <string>

#include "platform/spooler.h"

namespace {

using platform::spooler::cupsDeviceUriOfPort;
using platform::spooler::portOfCupsDeviceUri;

TEST(CupsDeviceUri, EncodesEachPortAsQueuesHoldItAndDecodesItBack) {
  struct Case {
    std::string port;
    std::string uri;
  };
  const Case cases[] = {
      {"LPT1:", "veltrane:/LPT1:"},
      {"COM2:", "veltrane:/COM2:"},
      {"USB001", "veltrane:/USB001"},
      {"IP_10.0.0.5", "veltrane:/IP_10.0.0.5"},
      {"lpt-2.back_room:", "veltrane:/lpt-2.back_room:"},
      {"My Port/2", "veltrane:/My%20Port%2F2"},
      {"100%", "veltrane:/100%25"},
      {"%41", "veltrane:/%2541"},
      {"\\\\kiosk\\K310", "veltrane:/%5C%5Ckiosk%5CK310"},
      {"/dev/usb/lp0", "veltrane:/%2Fdev%2Fusb%2Flp0"},
      {"Kasse S\xc3\xbc"
       "d",
       "veltrane:/Kasse%20S%C3%BCd"},
      {"\xff\x80", "veltrane:/%FF%80"},
      {"a?b#c&d=e+f", "veltrane:/a%3Fb%23c%26d%3De%2Bf"},
      {"\"quoted\" 'too'", "veltrane:/%22quoted%22%20%27too%27"},
      {"tab\there", "veltrane:/tab%09here"},
      {"~user@host", "veltrane:/%7Euser%40host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(cupsDeviceUriOfPort(c.port), c.uri);
    EXPECT_EQ(portOfCupsDeviceUri(c.uri), c.port);
  }
}

TEST(CupsDeviceUri, EveryByteOtherThanNulComesBack) {
  for (int c = 1; c < 256; ++c) {
    const std::string port = "x" + std::string(1, static_cast<char>(c)) + "y";
    const std::string uri = cupsDeviceUriOfPort(port);
    SCOPED_TRACE(uri);
    EXPECT_EQ(uri.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789:._-%/", 10),
              std::string::npos);
    EXPECT_EQ(portOfCupsDeviceUri(uri), port);
  }
}

TEST(CupsDeviceUri, ReadsTheOtherSpellingsAndRefusesWhatNamesNoPort) {
  struct Case {
    const char* uri;
    const char* port;  // empty: refused
  };
  const Case cases[] = {
      {"veltrane://LPT1%3A", "LPT1:"},  // the port as the URI's host
      {"veltrane:///LPT1:", "LPT1:"},   // libcups's own spelling of a path without a host
      {"veltrane:/lpt1:", "lpt1:"},
      {"veltrane:/My%20Port", "My Port"},
      {"veltrane:", ""},
      {"veltrane:/", ""},
      {"veltrane://", ""},
      {"veltrane", ""},
      {"", ""},
      {"ipp://printer.example/ipp/print", ""},
      {"file:/dev/null", ""},
      {"veltranex:/LPT1:", ""},
      {"veltrane:/LPT1%3", ""},  // a cut-off escape
      {"veltrane:/LPT%00", ""},  // a NUL in the port
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(portOfCupsDeviceUri(c.uri), c.port);
  }
  EXPECT_EQ(portOfCupsDeviceUri(std::string("veltrane:/LPT1:\0x", 17)), "");
  EXPECT_EQ(portOfCupsDeviceUri("veltrane:/" + std::string(5000, 'A')), "");
  // A NUL byte in a port name is encoded like any other byte.
  EXPECT_EQ(cupsDeviceUriOfPort(std::string("a\0b", 3)), "veltrane:/a%00b");
}

}  // namespace
