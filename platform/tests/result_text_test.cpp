// The C API's words for the library's result codes and for system error codes.
#include "platform/result_text.h"

#include "platform/errors.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

// -1, -9 and -23 are not library codes, and 1722 is a system code, so these have no name and get
// only the generic text.
TEST(ResultText, EveryLibraryCodeHasItsNameAndOthersNone) {
  struct Case {
    int code;
    const char* name;  // null: not a code of the library
  };
  const Case cases[] = {
      {0, "MVL_OK"},
      {-8, "MVL_E_NOT_INITIALIZED"},
      {-11, "MVL_E_BAD_REQUEST"},
      {-13, "MVL_E_SIGNAL_FAILED"},
      {-16, "MVL_E_EXCEPTION"},
      {-17, "MVL_E_NO_CONNECTION"},
      {-18, "MVL_E_SECTION"},
      {-19, "MVL_E_NO_NOTIFICATION"},
      {-20, "MVL_E_MICR_NOT_CLAIMED"},
      {-21, "MVL_E_STATUS_INVALID"},
      {-22, "MVL_E_COMMAND_TOO_LONG"},
      {1, nullptr},
      {-1, nullptr},
      {-9, nullptr},
      {-23, nullptr},
      {1722, nullptr},
  };
  for (const Case& c : cases) {
    // Labels each failure with the code being checked.
    SCOPED_TRACE(c.code);
    const char* name = VtResultCodeName(c.code);
    const std::string text = VtResultCodeText(c.code);
    if (c.name) {
      ASSERT_NE(name, nullptr);
      EXPECT_STREQ(name, c.name);
      EXPECT_NE(text, "unknown result code");
      EXPECT_FALSE(text.empty());
    } else {
      EXPECT_EQ(name, nullptr);
      EXPECT_EQ(text, "unknown result code");
    }
  }
  // Checks the full text of one code, not just that it is known.
  EXPECT_EQ(std::string(VtResultCodeText(-17)), "the handle is unknown to the calling thread");
}

TEST(ResultText, SystemTextIsCutToTheBufferAndItsLengthReturned) {
  // Thirty characters, so these cases need a buffer of 31 to hold the whole text and its zero.
  const std::string whole = "The RPC server is unavailable.";
  struct Case {
    std::size_t size;
    const char* copied;
  };
  const Case cases[] = {
      {64, "The RPC server is unavailable."},
      {whole.size() + 1, "The RPC server is unavailable."},
      {whole.size(), "The RPC server is unavailable"},
      {4, "The"},
      {1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    char buffer[64];
    // Filling the buffer with 'x' shows any byte written past the given size.
    std::memset(buffer, 'x', sizeof buffer);
    // The whole length comes back for any buffer: size 30 keeps 29 characters and the zero, size 4
    // keeps "The", and size 1 keeps only the zero.
    EXPECT_EQ(VtSystemErrorText(1722, buffer, c.size), whole.size());
    EXPECT_STREQ(buffer, c.copied);
    if (c.size < sizeof buffer) {
      EXPECT_EQ(buffer[c.size], 'x');  // nothing written past it
    }
  }
  // A null buffer of size 0 only asks for the length.
  EXPECT_EQ(VtSystemErrorText(1722, nullptr, 0), whole.size());  // the size to allocate
  char buffer[64];
  EXPECT_GT(VtSystemErrorText(28, buffer, sizeof buffer), 0u);
  EXPECT_STREQ(buffer, "The printer is out of paper.");
}

TEST(ResultText, FileErrorsHaveTheCodesFileCallsReport) {
  namespace err = platform::err;
  const std::pair<int, uint32_t> cases[] = {
      {0, err::kSuccess},         {ENOENT, err::kFileNotFound},     {ENOTDIR, err::kPathNotFound},
      {EACCES, err::kAccessDenied}, {EROFS, err::kAccessDenied},    {EEXIST, err::kFileExists},
      {EBUSY, err::kSharingViolation}, {ENOSPC, err::kDiskFull},    {ENAMETOOLONG, err::kFilenameExcedRange},
      {EISDIR, err::kInvalidParameter}, {EIO, err::kGenFailure},    {-1, err::kGenFailure},
  };
  // An errno without its own code, such as EIO or -1, falls to the general failure code.
  for (const auto& [error, code] : cases) EXPECT_EQ(platform::win32FromErrno(error), code) << "errno " << error;
}

}  // namespace
