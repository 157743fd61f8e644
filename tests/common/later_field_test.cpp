// A field of a later interface, as the field table would have it: the build
// compiles this test against a copy of the table with one more row,
//   ALERT_TEXT (fourthText, fourth_text, 7, 2)
// IAlertLog's call keeps its six arguments in their places, the log's line
// carries the new field, and the store's reader takes lines with it and an
// older server's lines without it.
#include "AlertCall.h"
#include "AlertLine.h"
#include "AlertRow.h"

#include <gtest/gtest.h>

#include <string>

static_assert (ALERT_ARGUMENTS == 6, "IAlertLog's LogAlert keeps its six arguments");
static_assert (ALERT_TEXTS_IN_CALL.size () == 4 && ALERT_TEXTS_IN_CALL[0] == &AlertArguments::thirdText
                 && ALERT_TEXTS_IN_CALL[1] == &AlertArguments::listText
                 && ALERT_TEXTS_IN_CALL[2] == &AlertArguments::secondText
                 && ALERT_TEXTS_IN_CALL[3] == &AlertArguments::firstText,
               "IAlertLog's texts keep their places");
static_assert (sizeof (AlertArguments::fourthText) == sizeof (BSTR), "the later field is an argument of its own");

namespace
{
  std::string
  replaced (std::string line, const std::string &part, const std::string &by = std::string ())
  {
    const std::size_t at = line.find (part);
    return at == std::string::npos ? line : line.replace (at, part.size (), by);
  }
}

TEST (ALaterField, IsInTheLineAndOptionalToTheStore)
{
  alertlog::Alert a;
  a.shortValue = 1;
  a.longValue = 2;
  a.firstText = "f";
  a.secondText = "s";
  a.thirdText = "t";
  a.listText = "l";
  a.fourthText = "four";
  std::string line = alertlog::alertLine (a, std::chrono::system_clock::time_point (), { 0x1234567890abcdefULL, 3 });
  line.pop_back ();  // its newline
  EXPECT_NE (line.find (",\"listText\":\"l\",\"fourthText\":\"four\",\"writer\":"), std::string::npos) << line;

  const struct
  {
    const char *what;
    std::string line;
    bool alert;
    const char *fourth, *reason;
  } rows[] = {
    { "a line of a server that has the field", line, true, "four", "" },
    { "an older server's line", replaced (line, ",\"fourthText\":\"four\""), true, "", "" },
    { "a line without a field of IAlertLog's", replaced (line, ",\"firstText\":\"f\""), false, "", "no text firstText" },
    { "a line without a value of IAlertLog's", replaced (line, "\"shortValue\":1,"), false, "", "no integer shortValue" },
    { "the later field, but no text", replaced (line, "\"four\"", "4"), false, "", "no text fourthText" },
  };
  for (const auto &row : rows)
    {
      store::AlertRow r;
      std::string reason;
      EXPECT_EQ (store::parseAlert (row.line, r, reason), row.alert) << row.what << ": " << row.line;
      EXPECT_EQ (reason, row.reason) << row.what;
      if (row.alert)
        {
          EXPECT_EQ (r.fourthText, row.fourth) << row.what;
          EXPECT_EQ (r.firstText, "f") << row.what;
        }
    }
}
