// The fields of MICR code lines of the shapes cheques carry, and lines that are no code line.
#include "micr_line.h"

#include <gtest/gtest.h>

namespace {

using mvlcli::MicrFields;
using mvlcli::parseMicrLine;

TEST(MicrLine, FieldsOfEachShape) {
  struct Case {
    const char* line;
    MicrFields want;  // transit, onUs, account, serial, amount, auxiliaryOnUs
  };
  const Case cases[] = {
      // Personal cheque: serial after the on-us symbol.
      {"T021000021T 123456789O 1001", {"021000021", "123456789O 1001", "123456789", "1001", "", ""}},
      // Business cheque: serial in the auxiliary on-us field, account before the on-us symbol.
      {"O001234O T021000021T 123456789O", {"021000021", "123456789O", "123456789", "001234", "", "001234"}},
      // Amount encoded by the bank of first deposit.
      {"T021000021T 123456789O 1001 A0000012550A",
       {"021000021", "123456789O 1001", "123456789", "1001", "0000012550", ""}},
      // Dashes in the routing and account fields are left out of the numbers.
      {"T0210D00021T 12-3456-789O 1001", {"021000021", "12-3456-789O 1001", "123456789", "1001", "", ""}},
      // Serial between two on-us symbols.
      {"T021000021T 123456789O1001O", {"021000021", "123456789O1001O", "123456789", "1001", "", ""}},
      // No on-us symbol at all: the whole field is the account.
      {"T021000021T 987654", {"021000021", "987654", "987654", "", "", ""}},
      // Characters the reader could not read stay as '?'.
      {"T02100?021T 1234?6789O 1001", {"02100?021", "1234?6789O 1001", "1234?6789", "1001", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    MicrFields got;
    ASSERT_EQ(parseMicrLine(c.line, &got), "");
    EXPECT_EQ(got.transit, c.want.transit);
    EXPECT_EQ(got.onUs, c.want.onUs);
    EXPECT_EQ(got.account, c.want.account);
    EXPECT_EQ(got.serial, c.want.serial);
    EXPECT_EQ(got.amount, c.want.amount);
    EXPECT_EQ(got.auxiliaryOnUs, c.want.auxiliaryOnUs);
  }
}

TEST(MicrLine, MalformedLinesAreRefusedWithTheReason) {
  struct Case {
    const char* line;
    const char* problem;
  };
  const Case cases[] = {
      {"", "no transit field"},
      {"123456789O 1001", "no transit field"},
      {"T021000021 123456789O", "not closed"},
      {"T02100002T 123456789O", "not nine digits"},
      {"T0210000211T 123456789O", "not nine digits"},
      {"T021000021T 1O T021000021T", "more than one transit"},
      {"T021000021T", "no on-us field"},
      {"T021000021T O1001", "no account number"},
      {"1001 T021000021T 123456789O", "auxiliary on-us field"},
      {"OO T021000021T 123456789O", "auxiliary on-us field is empty"},
      {"T021000021T 123456789O A00000125A", "not ten digits"},
      {"T021000021T 123456789O A0000012550", "amount field is not closed"},
      {"T021000021T 123A0000012550A 9", "follows the amount"},
      {"T021000021T 123456789O x", "no MICR symbol: 'x'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    MicrFields got;
    const std::string problem = parseMicrLine(c.line, &got);
    EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
  }
}

}  // namespace
