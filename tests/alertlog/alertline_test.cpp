// The alert's line: its keys in order, JSON's escapes, the time stamp, and
// the texts as the server receives them (UTF-16, possibly invalid).
#include "AlertLine.h"
#include "Utf.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>

using alertlog::Alert;

namespace
{
  const alertlog::Origin FROM{ 0x05f0c2a9e1b7d4c3ULL, 1 };
  const std::chrono::system_clock::time_point WHEN
    = std::chrono::system_clock::time_point (std::chrono::milliseconds (1798062584123LL));  // 2026-12-23T21:49:44.123Z

  std::string
  u8 (const std::u16string &text)
  {
    const std::basic_string<Utf16Char> wide (text.begin (), text.end ());
    return utf8 (wide.data (), wide.size ());
  }
}

TEST (AlertLine, KeysInOrderValuesAsGiven)
{
  struct Row
  {
    const char *what;
    std::int32_t shortValue, longValue;
    alertlog::Origin origin;
    const char *line;
  } rows[] = {
    { "zeros", 0, 0, { 0, 0 },
      "{\"time\":\"2026-12-23T21:49:44.123Z\",\"shortValue\":0,\"longValue\":0,\"firstText\":\"f\",\"secondText\":\"s\","
      "\"thirdText\":\"t\",\"listText\":\"l\",\"writer\":\"0000000000000000\",\"seq\":0}\n" },
    { "the extremes", 65535, -2147483647 - 1, { ~0ULL, ~0ULL },
      "{\"time\":\"2026-12-23T21:49:44.123Z\",\"shortValue\":65535,\"longValue\":-2147483648,\"firstText\":\"f\","
      "\"secondText\":\"s\",\"thirdText\":\"t\",\"listText\":\"l\",\"writer\":\"ffffffffffffffff\",\"seq\":18446744073709551615}\n" },
    { "the other extreme", 0, 2147483647, FROM,
      "{\"time\":\"2026-12-23T21:49:44.123Z\",\"shortValue\":0,\"longValue\":2147483647,\"firstText\":\"f\","
      "\"secondText\":\"s\",\"thirdText\":\"t\",\"listText\":\"l\",\"writer\":\"05f0c2a9e1b7d4c3\",\"seq\":1}\n" },
  };
  for (const Row &row : rows)
    {
      Alert a;
      a.shortValue = row.shortValue;
      a.longValue = row.longValue;
      a.firstText = "f";
      a.secondText = "s";
      a.thirdText = "t";
      a.listText = "l";
      EXPECT_EQ (alertlog::alertLine (a, WHEN, row.origin), row.line) << row.what;
    }
}

TEST (AlertLine, TextsAreEscapedAsJSONAndStayOneLine)
{
  struct Row
  {
    const char *what;
    std::u16string text;  // as LogAlert receives it
    std::string escaped;  // between the quotes
  } rows[] = {
    { "empty", u"", "" },
    { "quotes and backslashes", u"say \"hi\" \\ bye", "say \\\"hi\\\" \\\\ bye" },
    { "line breaks and tabs", u"a\nb\r\nc\td", "a\\nb\\r\\nc\\td" },
    { "backspace, form feed, ESC, DEL", u"\b\f\x1b[0m\x7f", "\\b\\f\\u001b[0m\x7f" },
    { "other controls", std::u16string (u"\x01\x1f", 2), "\\u0001\\u001f" },
    { "NUL inside", std::u16string (u"a\0b", 3), std::string ("a\\u0000b") },
    { "non-ASCII", u"caf\u00E9 \u4E2D \U0001F600", "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80" },
    { "a lone high surrogate", std::u16string (1, char16_t (0xD800)) + u"x", "\xEF\xBF\xBDx" },
    { "a lone low surrogate", u"x" + std::u16string (1, char16_t (0xDC00)), "x\xEF\xBF\xBD" },
    { "format directives", u"%s %n %p", "%s %n %p" },
  };
  for (const Row &row : rows)
    {
      SCOPED_TRACE (row.what);
      Alert a;
      a.firstText = a.secondText = a.thirdText = a.listText = u8 (row.text);
      const std::string line = alertlog::alertLine (a, WHEN, FROM);
      EXPECT_EQ (line.find ('\n'), line.size () - 1);
      const std::string quoted = "\"" + row.escaped + "\"";
      EXPECT_NE (line.find ("\"firstText\":" + quoted + ",\"secondText\":" + quoted + ",\"thirdText\":" + quoted
                            + ",\"listText\":" + quoted + ","),
                 std::string::npos)
        << line;
      // As nlohmann::json reads and writes it.
      const nlohmann::ordered_json j = nlohmann::ordered_json::parse (line);
      EXPECT_EQ (j.dump () + "\n", line);
    }
}

namespace
{
  /// TZ set for the test's length, then as it was.
  class ZoneForAWhile
  {
  public:
    explicit ZoneForAWhile (const char *zone)
    {
      const char *was = std::getenv ("TZ");
      this->had_ = was != nullptr;
      if (was != nullptr)
        this->was_ = was;
      set (zone);
    }
    ZoneForAWhile (const ZoneForAWhile &) = delete;
    ZoneForAWhile &operator= (const ZoneForAWhile &) = delete;
    ~ZoneForAWhile () { set (this->had_ ? this->was_.c_str () : ""); }

  private:
    static void
    set (const char *zone)
    {
#if defined (_WIN32)
      _putenv_s ("TZ", zone);
      _tzset ();
#else
      if (*zone != '\0')
        setenv ("TZ", zone, 1);
      else
        unsetenv ("TZ");
      tzset ();
#endif
    }

    bool had_ = false;
    std::string was_;
  };
}

TEST (AlertLine, TheTimeStampIsUTCToTheMillisecond)
{
  struct Row
  {
    long long ms;  // since 1970
    const char *stamp;
  } rows[] = {
    { 0, "1970-01-01T00:00:00.000Z" },
    { 1798062584123LL, "2026-12-23T21:49:44.123Z" },
    { 951782400999LL, "2000-02-29T00:00:00.999Z" },
    { 4102444799001LL, "2099-12-31T23:59:59.001Z" },
    // A clock set before 1970: each millisecond in the second it falls in.
    { -1, "1969-12-31T23:59:59.999Z" },
    { -1500, "1969-12-31T23:59:58.500Z" },
    { -86400000LL, "1969-12-31T00:00:00.000Z" },
    { -86400001LL, "1969-12-30T23:59:59.999Z" },
    { -2208988800000LL, "1900-01-01T00:00:00.000Z" },
    { 951868799999LL, "2000-02-29T23:59:59.999Z" },
    { 4107542400000LL, "2100-03-01T00:00:00.000Z" },    // 2100 is no leap year
  };
  // UTC whatever the zone the host runs in (no zone database needed for this one).
  const ZoneForAWhile india ("IST-5:30");
  for (const Row &row : rows)
    EXPECT_EQ (alertlog::timestamp (std::chrono::system_clock::time_point (std::chrono::milliseconds (row.ms))),
               row.stamp);
  // Under a microsecond-clock just before 1970, too.
  EXPECT_EQ (alertlog::timestamp (std::chrono::system_clock::time_point (std::chrono::microseconds (-1))),
             "1969-12-31T23:59:59.999Z");
}

TEST (AlertLine, EveryWriterHasAnIdOfItsOwn)
{
  std::set<std::uint64_t> ids;
  for (int i = 0; i < 1000; ++i)
    ids.insert (alertlog::newWriter ());
  EXPECT_EQ (ids.size (), 1000u);
}

// A path goes to Windows' file functions as UTF-16 and comes back in the
// server's messages as UTF-8: the two ways must meet.
TEST (Utf, UTF8ToUTF16AndBackIsTheSameText)
{
  struct Row
  {
    const char *text;
    std::size_t units;
  } rows[] = {
    { "", 0 },
    { "C:\\logs\\alertlog.jsonl", 22 },
    { "\xc3\xa9t\xc3\xa9", 3 },                              // two units of two bytes
    { "\xe6\x97\xa5\xe5\xbf\x97", 2 },                       // CJK, three bytes a unit
    { "\xf0\x9f\x93\x81/log", 6 },                           // outside the BMP: a surrogate pair
  };
  for (const Row &row : rows)
    {
      const auto wide = utf16 (row.text);
      EXPECT_EQ (wide.size (), row.units) << row.text;
      EXPECT_EQ (utf8 (wide.c_str ()), row.text);
    }
}
