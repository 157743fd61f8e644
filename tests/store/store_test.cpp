// The alert store against a real PostgreSQL of the test's own: what the
// loader makes of the collector's lines (the alert log server's hostile
// texts among them), repeats and gaps, lines that are no alert, where it
// goes on after a stop, and the database or the loader failing mid-run.
#include "AlertLine.h"
#include "AlertRow.h"
#include "Loader.h"
#include "PgStore.h"
#include "TempDir.h"
#include "WaitUntil.h"
#include "Utf.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace
{
  typedef std::vector<std::vector<std::string>> Rows;

  std::string
  shell (const std::string &command)
  {
    std::string out;
    if (FILE *p = popen (command.c_str (), "r"))
      {
        char buffer[4096];
        for (std::size_t n; (n = std::fread (buffer, 1, sizeof buffer, p)) > 0;)
          out.append (buffer, n);
        if (pclose (p) != 0)
          out.clear ();
      }
    while (!out.empty () && out.back () == '\n')
      out.pop_back ();
    return out;
  }

  std::string
  hex (const std::string &bytes)
  {
    static const char digits[] = "0123456789abcdef";
    std::string out = "\\x";
    for (const char c : bytes)
      {
        out += digits[static_cast<unsigned char> (c) >> 4];
        out += digits[static_cast<unsigned char> (c) & 15];
      }
    return out;
  }

  /// A line as the alert log server writes it, from the texts as COM hands them over.
  std::string
  serverLine (std::uint64_t writer, std::uint64_t seq, const std::u16string &first = u"f",
              const std::u16string &second = u"s")
  {
    alertlog::Alert a;
    a.shortValue = 7;
    a.longValue = -7;
    const auto wide = [] (const std::u16string &t) {
      const std::basic_string<Utf16Char> w (t.begin (), t.end ());
      return utf8 (w.data (), w.size ());
    };
    a.firstText = wide (first);
    a.secondText = wide (second);
    a.thirdText = "t";
    a.listText = "l";
    return alertlog::alertLine (a, std::chrono::system_clock::time_point (1798062584123ms), { writer, seq });
  }

  /// An alert logged at @a utc (YYYY-MM-DD HH:MM:SS) with its plant, area
  /// and alarm texts as the examples have them: the second text the plant,
  /// the third the area, the first with the list text the alarm.
  std::string
  alarmLine (std::uint64_t writer, std::uint64_t seq, const char *utc, const std::string &plant,
             const std::string &alarm, const std::string &area = "area", const std::string &list = "tag")
  {
    std::tm t{};
    std::sscanf (utc, "%d-%d-%d %d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min, &t.tm_sec);
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    alertlog::Alert a;
    a.firstText = alarm;
    a.secondText = plant;
    a.thirdText = area;
    a.listText = list;
    return alertlog::alertLine (a, std::chrono::system_clock::from_time_t (timegm (&t)), { writer, seq });
  }

  /// The cluster, started for each test and stopped after it.
  class Store : public ::testing::Test
  {
  protected:
    void
    SetUp () override
    {
      this->admin_ = shell ("bash " PG_CLUSTER " start '" + this->cluster_.path () + "' " SCHEMA " 2>&1");
      ASSERT_EQ (this->admin_.rfind ("host=", 0), 0u) << "the test's PostgreSQL did not start: " << this->admin_;
      this->loader_ = this->as ("loader");
      this->reader_ = this->as ("reader");
      this->folder_ = this->files_.path ();
    }
    void TearDown () override { shell ("bash " PG_CLUSTER " stop '" + this->cluster_.path () + "' 2>&1"); }

    std::string
    as (const std::string &user) const
    {
      return this->admin_.substr (0, this->admin_.rfind ("user=")) + "user=" + user;
    }

    /// @a sql's rows, each value as text; a failed query gives one row: {"ERROR", its message}.
    Rows
    query (const std::string &sql, const std::string &conninfo = std::string ()) const
    {
      const store::UniqueConnection c (PQconnectdb ((conninfo.empty () ? this->reader_ : conninfo).c_str ()));
      const store::UniqueResult r (PQexec (c.get (), sql.c_str ()));
      Rows rows;
      if (PQresultStatus (r.get ()) != PGRES_TUPLES_OK && PQresultStatus (r.get ()) != PGRES_COMMAND_OK)
        return { { "ERROR", PQerrorMessage (c.get ()) } };
      for (int i = 0; i < PQntuples (r.get ()); ++i)
        {
          rows.emplace_back ();
          for (int j = 0; j < PQnfields (r.get ()); ++j)
            rows.back ().push_back (PQgetvalue (r.get (), i, j));
        }
      return rows;
    }
    std::string value (const std::string &sql, const std::string &conninfo = std::string ()) const
    {
      const Rows r = this->query (sql, conninfo);
      return r.empty () || r[0].empty () ? "(none)" : r[0][0];
    }
    std::string adminValue (const std::string &sql) const { return this->value (sql, this->admin_); }

    void
    append (const std::string &file, const std::string &text) const
    {
      std::ofstream (this->files_.path (file), std::ios::binary | std::ios::app) << text;
    }

    /// Everything in the folder loaded, in process; how many lines went in
    /// one by one (their batch refused for a value).
    std::size_t
    loadAll (std::size_t batch = 1000) const
    {
      store::PgStore s (this->loader_);
      store::Loader l (this->folder_, s, batch);
      while (l.pass () > 0)
        ;
      return s.oneByOne ();
    }

    std::string cluster (const char *what) const { return shell ("bash " PG_CLUSTER " " + std::string (what) + " '" + this->cluster_.path () + "' 2>&1"); }

    TempDir cluster_{ "store_test.db" }, files_{ "store_test.files" };
    TempDir logs_{ "store_test.logs" };  // what the loaders say: the test's own, outside the folder they load
    std::string admin_, loader_, reader_, folder_;
  };

  /// The loader as a process of its own; its stderr kept.
  class LoaderProcess
  {
  public:
    LoaderProcess (const std::string &conninfo, const std::string &folder, const std::string &err,
                   const std::vector<std::string> &more = {})
    {
      std::vector<std::string> args = { ALERT_LOADER, "--db", conninfo, "--poll", "20", "--retry", "1" };
      args.insert (args.end (), more.begin (), more.end ());
      if (!folder.empty ())
        args.push_back (folder);
      this->pid_ = fork ();
      if (this->pid_ == 0)
        {
          std::freopen (err.c_str (), "a", stderr);
          std::vector<char *> argv;
          for (std::string &a : args)
            argv.push_back (&a[0]);
          argv.push_back (nullptr);
          execv (argv[0], argv.data ());
          _exit (127);
        }
    }
    ~LoaderProcess () { this->stop (SIGTERM); }
    int
    stop (int signal)
    {
      if (this->pid_ <= 0)
        return -1;
      kill (this->pid_, signal);
      int status = 0;
      waitpid (this->pid_, &status, 0);
      this->pid_ = -1;
      return status;
    }

  private:
    pid_t pid_ = -1;
  };

  /// Waits until @a sql gives @a expected, @a limit at the most.
  bool
  becomes (const std::function<std::string ()> &now, const std::string &expected, std::chrono::seconds limit = 60s)
  {
    return waitUntil ([&] { return now () == expected; }, limit, 50ms);
  }

  std::string
  slurp (const std::string &path)
  {
    std::ifstream in (path, std::ios::binary);
    return std::string ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char> ());
  }
}

// What each line becomes before the database sees it.
TEST (AlertRow, AnAlertOrWhyNot)
{
  const std::string ok = serverLine (0x05f0c2a9e1b7d4c3ULL, 9);
  const std::string good = ok.substr (0, ok.size () - 1);
  const auto with = [&good] (const std::string &from, const std::string &to) {
    std::string s = good;
    s.replace (s.find (from), from.size (), to);
    return s;
  };
  struct Row
  {
    std::string what, line;
    const char *reason;  // null: an alert
  } rows[] = {
    { "the server's line", good, nullptr },
    { "the largest seq", with ("\"seq\":9", "\"seq\":9223372036854775807"), nullptr },
    { "the largest shortValue", with ("\"shortValue\":7", "\"shortValue\":65535"), nullptr },
    { "torn", good.substr (0, 40), "not a JSON object" },
    { "not JSON", "hello", "not a JSON object" },
    { "JSON, not an object", "[1,2]", "not a JSON object" },
    { "a lone surrogate", with ("\"firstText\":\"f\"", "\"firstText\":\"\\ud800\""), "not a JSON object" },
    { "invalid UTF-8", with ("\"firstText\":\"f\"", "\"firstText\":\"\xc3\x28\""), "not a JSON object" },
    { "a raw control character", with ("\"firstText\":\"f\"", "\"firstText\":\"\x01\""), "not a JSON object" },
    { "no writer", with (",\"writer\":\"05f0c2a9e1b7d4c3\"", ""), "no text writer" },
    { "a writer of another shape", with ("05f0c2a9e1b7d4c3", "05F0C2A9E1B7D4C3"), "writer is not 16 hex digits" },
    { "a writer that is a number", with ("\"05f0c2a9e1b7d4c3\"", "5"), "no text writer" },
    { "no seq", with (",\"seq\":9", ""), "no integer seq" },
    { "seq 0", with ("\"seq\":9", "\"seq\":0"), "seq out of range" },
    { "a negative seq", with ("\"seq\":9", "\"seq\":-1"), "seq out of range" },
    { "seq beyond bigint", with ("\"seq\":9", "\"seq\":9223372036854775808"), "seq out of range" },
    { "the largest uint64 seq", with ("\"seq\":9", "\"seq\":18446744073709551615"), "seq out of range" },
    { "a fractional seq", with ("\"seq\":9", "\"seq\":9.5"), "no integer seq" },
    { "shortValue beyond 16 bits", with ("\"shortValue\":7", "\"shortValue\":65536"), "shortValue out of range" },
    { "longValue beyond 32 bits", with ("\"longValue\":-7", "\"longValue\":2147483648"), "longValue out of range" },
    { "another time", with ("2026-12-23T21:49:44.123Z", "yesterday"), "time is not the server's stamp" },
    { "month 13", with ("2026-12-23T", "2026-13-23T"), "time is not the server's stamp" },
    { "day 00", with ("2026-12-23T", "2026-12-00T"), "time is not the server's stamp" },
    { "a writer with a g", with ("05f0c2a9e1b7d4c3", "05f0c2a9e1b7d4cg"), "writer is not 16 hex digits" },
  };
  for (const Row &row : rows)
    {
      store::AlertRow a;
      std::string reason;
      const bool alert = store::parseAlert (row.line, a, reason);
      EXPECT_EQ (alert, row.reason == nullptr) << row.what << ": " << reason;
      if (row.reason != nullptr)
        {
          EXPECT_EQ (reason, row.reason) << row.what;
        }
    }
  store::AlertRow a;
  std::string reason;
  ASSERT_TRUE (store::parseAlert (good, a, reason));
  EXPECT_EQ (a.writer, "05f0c2a9e1b7d4c3");
  EXPECT_EQ (a.seq, 9);
  EXPECT_EQ (a.time, "2026-12-23T21:49:44.123Z");
  EXPECT_EQ (a.shortValue, 7);
  EXPECT_EQ (a.longValue, -7);
  EXPECT_EQ (a.firstText + a.secondText + a.thirdText + a.listText, "fstl");
}

TEST (AlertRow, SendersAreTheCollectorsFileNames)
{
  const struct
  {
    const char *name, *sender;
  } rows[] = { { "10.0.0.7.jsonl", "10.0.0.7" },     { "10.0.0.7.jsonl.1", "10.0.0.7" },
               { "fd00::7.jsonl-20261225", "" },    { "fd00--7.jsonl.2.gz", "fd00--7" },
               { ".jsonl", "" },                    { "notes.txt", "" },
               { "a b.jsonl", "" },                 { "x.jsonlz", "" } };
  for (const auto &row : rows)
    EXPECT_EQ (store::senderOf (row.name), row.sender) << row.name;
}

// Every hostile text the server can write comes back from the store as the
// host gave it, and the raw line byte for byte.
TEST_F (Store, HostileTextsComeBackAsTheHostGaveThem)
{
  const struct
  {
    std::u16string first;
    std::string expected;  // UTF-8, as the column holds it
  } texts[] = {
    { std::u16string (u"a\0b", 3), "a\xef\xbf\xbd" "b" },                      // NUL: the column cannot hold it
    { u"\x01\b\f\n\r\t\x1f", "\x01\b\f\n\r\t\x1f" },                           // control characters
    { u"\xd800 alone", "\xef\xbf\xbd alone" },                                 // a lone surrogate: U+FFFD, as the server writes it
    { u"\"quoted\" and \\backslash\\", "\"quoted\" and \\backslash\\" },       // JSON's and COPY's specials
    { u"'); DROP TABLE alerts; --", "'); DROP TABLE alerts; --" },             // SQL as text
    { u"\\N", "\\N" },                                                         // COPY's null marker
    { u"\x65e5\x672c \xd83c\xdf00", "\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8c\x80" },  // CJK, a pair
    { std::u16string (1 << 20, u'x'), std::string (1 << 20, 'x') },            // a 1 MB alert
    { std::u16string (5 << 19, u'y'), std::string (5 << 19, 'y') },            // a line longer than a read (4 MiB)
  };
  std::string file;
  std::uint64_t seq = 0;
  for (const auto &t : texts)
    file += serverLine (0xabcdef0123456789ULL, ++seq, t.first, t.first);
  this->append ("10.1.2.3.jsonl", file);
  EXPECT_EQ (this->loadAll (), 0u) << "a batch was refused: COPY took a text for something else";

  ASSERT_EQ (this->value ("SELECT count(*) FROM alerts"), std::to_string (seq));
  EXPECT_EQ (this->value ("SELECT count(*) FROM rejected_lines"), "0");
  std::istringstream lines (file);
  std::string line;
  for (std::uint64_t i = 1; i <= seq; ++i)
    {
      std::getline (lines, line);
      const Rows r = this->query ("SELECT first_text, second_text, line, sender FROM alerts WHERE seq = " + std::to_string (i));
      ASSERT_EQ (r.size (), 1u) << i;
      EXPECT_EQ (r[0][0], texts[i - 1].expected) << "text " << i;
      EXPECT_EQ (r[0][1], texts[i - 1].expected) << "text " << i;
      EXPECT_EQ (r[0][2], line) << "line " << i;
      EXPECT_EQ (r[0][3], "10.1.2.3");
    }
  EXPECT_EQ (this->value ("SELECT count(*) FROM pg_tables WHERE tablename = 'alerts'"), "1") << "still there";
}

// A repeat, from the same file or another, adds no row; what never arrived
// is a gap of its writer.
TEST_F (Store, RepeatsAddNothingAndGapsShowWhatIsMissing)
{
  const std::uint64_t w = 0x1111111111111111ULL, v = 0x2222222222222222ULL;
  std::string a, b;
  for (const std::uint64_t s : { 1, 2, 3, 5, 6, 9, 2, 5, 10 })
    a += serverLine (w, s);
  for (const std::uint64_t s : { 3, 4 })
    b += serverLine (v, s);
  b += serverLine (w, 3);  // a repeat in another sender's file
  this->append ("10.0.0.1.jsonl", a);
  this->append ("10.0.0.2.jsonl", b);
  EXPECT_EQ (this->loadAll (2), 0u) << "a repeat refused its batch";  // batches that split the repeats
  EXPECT_EQ (this->value ("SELECT count(*) FROM alerts"), "9");
  const Rows gaps = this->query ("SELECT writer, first_missing, last_missing, missing FROM writer_gaps ORDER BY 1, 2");
  const Rows expected = { { "1111111111111111", "4", "4", "1" },
                          { "1111111111111111", "7", "8", "2" },
                          { "2222222222222222", "1", "2", "2" } };
  EXPECT_EQ (gaps, expected);
  EXPECT_EQ (this->query ("SELECT writer, alerts, last_seq, missing FROM writers ORDER BY 1"),
             (Rows{ { "1111111111111111", "7", "10", "3" }, { "2222222222222222", "2", "4", "2" } }));
  EXPECT_EQ (this->query ("SELECT sender, alerts FROM alerts_per_sender ORDER BY 1"),
             (Rows{ { "10.0.0.1", "7" }, { "10.0.0.2", "2" } }));

  // The missing lines sent again close the gaps, and the rest adds nothing.
  std::string again;
  for (std::uint64_t s = 1; s <= 10; ++s)
    again += serverLine (w, s);
  this->append ("10.0.0.1.jsonl", again);
  this->loadAll ();
  EXPECT_EQ (this->value ("SELECT count(*) FROM alerts"), "12");
  EXPECT_EQ (this->query ("SELECT writer FROM writer_gaps"), (Rows{ { "2222222222222222" } }));
}

// A resend's repeats inside one batch: each alert once, the first copy
// kept, a copy with other bytes kept apart, and the other writers of the
// batch untouched.
TEST_F (Store, ARepeatInsideABatchIsStoredOnce)
{
  const std::uint64_t w = 0x3333333333333333ULL, v = 0x3434343434343434ULL;
  const std::string other = serverLine (w, 3, u"other bytes");
  this->append ("10.9.0.1.jsonl", serverLine (w, 1) + serverLine (w, 2) + serverLine (w, 3) + serverLine (v, 1)
                                    + serverLine (w, 2) + other + serverLine (v, 2));
  EXPECT_EQ (this->loadAll (), 0u);
  EXPECT_EQ (this->query ("SELECT writer, string_agg (seq::text, ',' ORDER BY seq) FROM alerts GROUP BY 1 ORDER BY 1"),
             (Rows{ { "3333333333333333", "1,2,3" }, { "3434343434343434", "1,2" } }));
  EXPECT_EQ (this->value ("SELECT first_text FROM alerts WHERE writer = '3333333333333333' AND seq = 3"), "f");
  EXPECT_EQ (this->query ("SELECT seq, reason FROM alert_conflicts"),
             (Rows{ { "3", "another line under a stored writer and seq" } }));
}

// What is no alert cannot stop the store: each such line kept apart, as it
// came, with its sender and why, and the alerts around it stored.
TEST_F (Store, LinesThatAreNoAlertAreKeptApart)
{
  const std::uint64_t w = 0x3333333333333333ULL;
  const std::string bad[] = { "{\"time\":\"2026-", "not json", "\xff\xfe binary \x01", std::string ("a\0b", 3),
                              serverLine (w, 2).substr (0, 60) + "{\"time\"" };
  std::string file = serverLine (w, 1);
  for (const std::string &b : bad)
    file += b + "\n\n";  // empty lines are nothing, and not kept
  // A day the database refuses though the stamp has its shape: the batch goes
  // on line by line.
  std::string feb30 = serverLine (w, 3);
  feb30.replace (feb30.find ("2026-12-23"), 10, "2026-02-30");
  file += feb30 + serverLine (w, 4);
  this->append ("10.9.9.9.jsonl", file);
  EXPECT_GT (this->loadAll (), 0u);

  EXPECT_EQ (this->query ("SELECT seq FROM alerts ORDER BY seq"), (Rows{ { "1" }, { "4" } }));
  const Rows kept = this->query ("SELECT sender, reason, line FROM rejected_lines ORDER BY position");
  ASSERT_EQ (kept.size (), 6u);
  for (std::size_t i = 0; i < 5; ++i)
    {
      EXPECT_EQ (kept[i][0], "10.9.9.9");
      EXPECT_EQ (kept[i][1], "not a JSON object") << i;
      EXPECT_EQ (kept[i][2], hex (bad[i])) << i;
    }
  EXPECT_NE (kept[5][1].find ("date/time field value out of range"), std::string::npos) << kept[5][1];
  EXPECT_EQ (kept[5][2], hex (feb30.substr (0, feb30.size () - 1)));
  // Loaded again from the start (a new loader's record): nothing doubles.
  this->query ("UPDATE loader_files SET position = 0", this->admin_);
  this->loadAll ();
  EXPECT_EQ (this->value ("SELECT count(*) FROM rejected_lines"), "6");
  EXPECT_EQ (this->value ("SELECT count(*) FROM alerts"), "2");
}

// A file is followed across its rotation, read on from where it was loaded;
// a new file under the old name is read from its start; a line still being
// written waits for its end.
TEST_F (Store, GoesOnWhereItStoppedAcrossRotations)
{
  const std::uint64_t w = 0x4444444444444444ULL;
  this->append ("10.0.0.4.jsonl", serverLine (w, 1) + serverLine (w, 2));
  const std::string third = serverLine (w, 3);
  this->append ("10.0.0.4.jsonl", third.substr (0, 30));
  this->loadAll ();
  EXPECT_EQ (this->value ("SELECT max(seq) FROM alerts"), "2");
  EXPECT_EQ (this->value ("SELECT count(*) FROM rejected_lines"), "0") << "a line being written is no bad line";

  this->append ("10.0.0.4.jsonl", third.substr (30) + serverLine (w, 4));
  std::filesystem::rename (this->files_.path ("10.0.0.4.jsonl"), this->files_.path ("10.0.0.4.jsonl.1"));
  this->append ("10.0.0.4.jsonl.1", serverLine (w, 5));  // written after the rename, as the collector does until it reopens
  this->append ("10.0.0.4.jsonl", serverLine (w, 6));
  this->loadAll ();
  EXPECT_EQ (this->value ("SELECT string_agg(seq::text, ',' ORDER BY seq) FROM alerts"), "1,2,3,4,5,6");
  EXPECT_EQ (this->query ("SELECT name FROM loader_files ORDER BY id", this->admin_),
             (Rows{ { "10.0.0.4.jsonl.1" }, { "10.0.0.4.jsonl" } }));

  // Emptied in place and written again, shorter: read again from its start.
  this->append ("10.0.0.4.jsonl", serverLine (w, 7) + serverLine (w, 8));
  this->loadAll ();
  std::ofstream (this->files_.path ("10.0.0.4.jsonl"), std::ios::binary | std::ios::trunc) << serverLine (w, 6) + serverLine (w, 9);
  this->loadAll ();
  EXPECT_EQ (this->value ("SELECT string_agg(seq::text, ',' ORDER BY seq) FROM alerts"), "1,2,3,4,5,6,7,8,9");
}

// Lines that are no alert, in a batch the database takes whole: kept byte for byte.
TEST_F (Store, LinesKeptApartInABatchKeepTheirBytes)
{
  const std::string bad[] = { "not json", "\xff\xfe binary \x01\x7f", std::string ("a\0b", 3), "\\x41 \\N" };
  std::string file = serverLine (0x3434343434343434ULL, 1);
  for (const std::string &b : bad)
    file += b + "\n";
  this->append ("10.9.9.8.jsonl", file);
  EXPECT_EQ (this->loadAll (), 0u) << "the batch was refused";
  const Rows kept = this->query ("SELECT line FROM rejected_lines ORDER BY position");
  ASSERT_EQ (kept.size (), 4u);
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_EQ (kept[i][0], hex (bad[i])) << i;
  EXPECT_EQ (this->value ("SELECT count(*) FROM alerts"), "1");
}

// What identifies a file is its first whole line's bytes, as they are; a
// file whose first line is not whole yet has none, and waits.
TEST_F (Store, AFileIsKnownByItsFirstLineOnceItIsWhole)
{
  const std::uint64_t w = 0x4545454545454545ULL;
  // A backslash, as a text of bytes would take it, and a NUL.
  const std::string first = std::string ("\\x41\\\0 not an alert", 19);
  this->append ("10.0.0.8.jsonl", first + "\n" + serverLine (w, 1));
  const std::string second = serverLine (w + 1, 2);  // another sender's writer
  ASSERT_EQ (second.substr (0, 13), "{\"time\":\"2026");
  this->append ("10.0.0.9.jsonl", second.substr (0, 13));  // not whole
  EXPECT_EQ (this->loadAll (), 0u);
  EXPECT_EQ (this->query ("SELECT count(*) FROM loader_files", this->admin_), (Rows{ { "1" } }))
    << "a file with no whole line was given an identity";
  const Rows head = this->query ("SELECT head FROM loader_files", this->admin_);
  ASSERT_EQ (head.size (), 1u);
  EXPECT_EQ (head[0][0], hex (first + "\n"));
  this->append ("10.0.0.9.jsonl", second.substr (13));
  this->append ("10.0.0.8.jsonl", serverLine (w, 3));
  this->loadAll ();
  EXPECT_EQ (this->query ("SELECT count(*) FROM loader_files", this->admin_), (Rows{ { "2" } }));
  EXPECT_EQ (this->value ("SELECT count(*) FROM rejected_lines"), "1");
  EXPECT_EQ (this->value ("SELECT string_agg(seq::text, ',' ORDER BY seq) FROM alerts"), "1,2,3");
  EXPECT_EQ (this->query ("SELECT head FROM loader_files WHERE name = '10.0.0.9.jsonl'", this->admin_),
             (Rows{ { hex (second.substr (0, 64)) } }))
    << "a first line longer than the head: its first bytes";

  // A record of a loader that kept no head for such a line is the file's.
  this->query ("UPDATE loader_files SET head = '' WHERE name = '10.0.0.9.jsonl'", this->admin_);
  this->append ("10.0.0.9.jsonl", std::string (200, 'x') + "\n");
  this->loadAll ();
  EXPECT_EQ (this->query ("SELECT count(*), count(*) FILTER (WHERE head = '') FROM loader_files", this->admin_),
             (Rows{ { "2", "0" } }));
  EXPECT_EQ (this->value ("SELECT count(*) FROM rejected_lines"), "2") << "read on from where it was, not again";
}

// A writer's rotated files, never loaded, go in oldest first.
TEST_F (Store, RotatedFilesLoadOldestFirst)
{
  const std::uint64_t w = 0x4646464646464646ULL;
  std::uint64_t seq = 0;
  for (const char *name : { "10.0.0.6.jsonl.10", "10.0.0.6.jsonl.2", "10.0.0.6.jsonl.1", "10.0.0.6.jsonl" })
    for (int i = 0; i < 3; ++i)
      this->append (name, serverLine (w, ++seq));
  this->loadAll (3);  // a file a transaction: the order is when each was received
  EXPECT_EQ (this->value ("SELECT string_agg(seq::text, ',' ORDER BY received, seq) FROM alerts"),
             "1,2,3,4,5,6,7,8,9,10,11,12");
}

// What the database does that the loader cannot see coming.
TEST_F (Store, TheDatabasesOwnRefusalsAreHandledEachAsItShouldBe)
{
  const std::uint64_t w = 0x4747474747474747ULL;
  // A rule of the site's (an integrity error): the batch goes line by line,
  // the line it refuses kept apart with why.
  ASSERT_EQ (this->query ("ALTER TABLE alerts ADD CONSTRAINT no_forbidden CHECK (first_text <> 'forbidden')",
                          this->admin_), Rows ());
  this->append ("10.0.0.7.jsonl", serverLine (w, 1) + serverLine (w, 2, u"forbidden") + serverLine (w, 3));
  EXPECT_EQ (this->loadAll (), 3u);
  EXPECT_EQ (this->value ("SELECT string_agg(seq::text, ',' ORDER BY seq) FROM alerts"), "1,3");
  EXPECT_NE (this->value ("SELECT reason FROM rejected_lines").find ("no_forbidden"), std::string::npos);

  // Another loader records the same file between our look and our insert:
  // its record is the one taken.
  ASSERT_EQ (this->query ("CREATE FUNCTION race () RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                          "IF pg_trigger_depth () = 1 THEN INSERT INTO loader_files (device, inode, head, name) "
                          "VALUES (NEW.device, NEW.inode, NEW.head, 'the other loader''s'); END IF; RETURN NEW; END $$; "
                          "CREATE TRIGGER race BEFORE INSERT ON loader_files FOR EACH ROW EXECUTE FUNCTION race ()",
                          this->admin_), Rows ());
  this->append ("10.0.0.17.jsonl", serverLine (w + 1, 4));  // another sender, another writer
  EXPECT_NO_THROW (this->loadAll ());
  EXPECT_EQ (this->value ("SELECT count(*) FROM alerts WHERE seq = 4"), "1");
  EXPECT_EQ (this->query ("SELECT name FROM loader_files WHERE name LIKE '10.0.0.17%'", this->admin_),
             (Rows{ { "10.0.0.17.jsonl" } }));

  // The file's position refused: no batch passes as stored.
  ASSERT_EQ (this->query ("CREATE FUNCTION stay () RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                          "RAISE EXCEPTION 'positions stay'; END $$; "
                          "CREATE TRIGGER stay BEFORE UPDATE ON loader_files FOR EACH ROW EXECUTE FUNCTION stay ()",
                          this->admin_), Rows ());
  this->append ("10.0.0.7.jsonl", serverLine (w, 5));
  store::PgStore s (this->loader_);
  store::Loader l (this->folder_, s, 1000);
  try
    {
      l.pass ();
      ADD_FAILURE () << "a position the database refused passed as moved";
    }
  catch (const store::Error &e)
    {
      EXPECT_NE (std::string (e.what ()).find ("positions stay"), std::string::npos) << e.what ();
    }
  EXPECT_EQ (this->value ("SELECT count(*) FROM alerts WHERE seq = 5"), "0");
  EXPECT_EQ (s.oneByOne (), 0u) << "a refusal of no line's value is no reason to go line by line";

  // A declaration refused is no declaration made.
  ASSERT_EQ (this->query ("CREATE TRIGGER stay BEFORE INSERT ON declaring_hosts FOR EACH ROW EXECUTE FUNCTION stay ()",
                          this->admin_), Rows ());
  store::Declaration d;
  d.declared = store::stampNow ();
  d.every = 300;
  EXPECT_THROW (s.declare ({ d }), store::Error);
  EXPECT_EQ (this->value ("SELECT count(*) FROM declaring_hosts"), "0");
}

// The schema itself keeps what the loader relies on.
TEST_F (Store, TheSchemaKeepsItsRules)
{
  const std::string insert = "INSERT INTO alerts (writer, seq, time, short_value, long_value, first_text, second_text, "
                             "third_text, list_text, sender, line) VALUES ";
  const auto row = [] (const char *writer, const char *seq, const char *time) {
    return std::string ("('") + writer + "', " + seq + ", '" + time + "', 1, 1, 'f', 's', 't', 'l', 'h', 'line')";
  };
  struct Refused
  {
    const char *what;
    std::string sql;
  } refused[] = {
    { "seq 0", insert + row ("4848484848484848", "0", "2026-12-24T00:00:00Z") },
    { "a writer of capitals", insert + row ("484848484848484A", "1", "2026-12-24T00:00:00Z") },
    { "a short writer", insert + row ("48484848", "1", "2026-12-24T00:00:00Z") },
  };
  for (const Refused &r : refused)
    EXPECT_EQ (this->query (r.sql, this->admin_).at (0).at (0), "ERROR") << r.what;
  ASSERT_EQ (this->query (insert + row ("4848484848484848", "1", "2026-12-24T00:00:00Z") + ", "
                            + row ("4848484848484848", "2", "2026-12-25T00:00:00Z") + ", "
                            + row ("4949494949494949", "1", "2026-12-23T00:00:00Z"),
                          this->admin_), Rows ());
  EXPECT_EQ (this->query ("SELECT writer, seq FROM last_alerts"),
             (Rows{ { "4848484848484848", "2" }, { "4848484848484848", "1" }, { "4949494949494949", "1" } }))
    << "the newest first";
  // A file is its device, inode and head: a new file on a reused inode is another.
  EXPECT_EQ (this->query ("INSERT INTO loader_files (device, inode, head, name) VALUES (1, 2, 'a', 'x'), (1, 2, 'b', 'x')",
                          this->admin_), Rows ());
  EXPECT_EQ (this->query ("INSERT INTO loader_files (device, inode, head, name) VALUES (1, 2, 'a', 'y')",
                          this->admin_).at (0).at (0), "ERROR");
}

// The database away while lines arrive: the loader says so once, the lines
// wait in the files, and all of them are stored once it is back.
TEST_F (Store, TheDatabaseStoppedAndKilledLosesNothing)
{
  const std::uint64_t w = 0x5555555555555555ULL;
  const std::string err = this->logs_.path ("loader.err");
  LoaderProcess loader (this->loader_, this->folder_, err);
  std::uint64_t seq = 0;
  const auto write = [&] (int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
      s += serverLine (w, ++seq);
    this->append ("10.0.0.5.jsonl", s);
  };
  write (1000);
  ASSERT_TRUE (becomes ([&] { return this->value ("SELECT count(*) FROM alerts"); }, "1000"));
  for (const char *how : { "stop", "kill" })
    {
      this->cluster (how);
      write (5000);
      std::this_thread::sleep_for (1500ms);
      this->cluster ("restart");
    }
  write (1000);
  EXPECT_TRUE (becomes ([&] { return this->value ("SELECT count(*) FROM alerts"); }, std::to_string (seq)))
    << this->value ("SELECT count(*) FROM alerts") << " of " << seq;
  EXPECT_EQ (this->query ("SELECT * FROM writer_gaps"), Rows ());
  loader.stop (SIGTERM);
  const std::string said = slurp (err);
  std::remove (err.c_str ());
  EXPECT_NE (said.find ("; the lines wait in " + this->folder_ + ", tried again every 1 s"), std::string::npos) << said;
  EXPECT_NE (said.find ("alert-loader: loading " + this->folder_ + " again"), std::string::npos) << said;
  // Each outage said once, however many tries it took: away, back, away, back.
  std::string order;
  std::istringstream lines (said);
  for (std::string line; std::getline (lines, line);)
    if (line.find ("; the lines wait in ") != std::string::npos)
      order += "away ";
    else if (line.find (" again") != std::string::npos)
      order += "back ";
  EXPECT_TRUE (std::regex_match (order, std::regex ("(away back )+"))) << order << "\n" << said;
}

// A store of the last release, with its rows, upgraded by running the
// schema again: the same tables, columns, views and rights as a new store,
// every row kept; run once more, it changes nothing.
TEST_F (Store, TheSchemaRunAgainUpgradesAStoreOfTheLastRelease)
{
  ASSERT_EQ (this->query ("CREATE DATABASE old", this->admin_), Rows ());
  const std::string old = this->admin_ + " dbname=old";
  const std::string psql = "psql -X -q -v ON_ERROR_STOP=1 '" + old + "' ";
  ASSERT_EQ (shell (psql + "-f " PREVIOUS_SCHEMA " >/dev/null 2>&1; echo $?"), "0");
  ASSERT_EQ (this->query ("INSERT INTO loader_files (device, inode, head, name, position) VALUES (1, 2, '\\x00', "
                          "'10.0.0.1.jsonl', 10); INSERT INTO alerts VALUES ('2020202020202020', 1, now (), 1, 2, 'f', "
                          "'s', 't', 'l', '10.0.0.1', now (), 'the line')",
                          old),
             Rows ());
  for (int round = 0; round < 2; ++round)
    {
      const std::string said = shell (psql + "-f " SCHEMA " 2>&1; echo $?");
      ASSERT_EQ (said.substr (said.rfind ('\n') + 1), "0") << round << ": " << said;
    }
  // The days' partitions aside: the old store's rows are one of its own.
  const std::string catalog
    = "WITH parts AS (SELECT c.relname::text AS name FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid) "
      "SELECT table_name || '.' || column_name || ' ' || data_type FROM information_schema.columns "
      "WHERE table_schema = 'public' AND table_name NOT IN (SELECT name FROM parts) UNION ALL "
      "SELECT table_name || ' ' || grantee || ' ' || privilege_type FROM information_schema.role_table_grants "
      "WHERE table_schema = 'public' AND grantee LIKE 'alert_%' AND table_name NOT IN (SELECT name FROM parts) ORDER BY 1";
  EXPECT_EQ (this->query (catalog, old), this->query (catalog, this->admin_));
  EXPECT_EQ (this->query ("SELECT writer, seq, line FROM alerts", old),
             (Rows{ { "2020202020202020", "1", "the line" } }));
  EXPECT_EQ (this->query ("SELECT name, position FROM loader_files", old), (Rows{ { "10.0.0.1.jsonl", "10" } }));
  EXPECT_EQ (this->query ("SELECT count(*) FROM loader_secret", old), (Rows{ { "1" } }));
  EXPECT_EQ (this->query ("SELECT writer, alerts, last_seq, missing FROM writers", old),
             (Rows{ { "2020202020202020", "1", "1", "0" } }))
    << "the runs of the rows it had";
  EXPECT_EQ (this->query ("SELECT tableoid::regclass::text ~ '^alerts_to_[0-9]{8}$' FROM alerts", old), (Rows{ { "t" } }))
    << "the old rows in a partition of their own";
  // The old rows are as much the key as the new days' are.
  ASSERT_EQ (this->query ("INSERT INTO alerts SELECT writer, seq, now () + interval '2 days', short_value, long_value, "
                          "first_text, second_text, third_text, list_text, sender, received, 'later' FROM alerts",
                          old),
             Rows ());
  EXPECT_EQ (this->query ("SELECT count(*) FROM alerts", old), (Rows{ { "1" } }));
  EXPECT_EQ (this->query ("SELECT seq, line FROM alert_conflicts", old), (Rows{ { "1", "later" } }));

  // Both stores are marked as this release's; a store of a later release
  // is left as it is, and the operator told which schema it needs.
  const Rows release = this->query ("SELECT release FROM store_release", this->admin_);
  EXPECT_EQ (this->query ("SELECT release FROM store_release", old), release);
  ASSERT_EQ (release.size (), 1u);
  EXPECT_NE (release[0][0], "1.2.0");
  ASSERT_EQ (this->query ("UPDATE store_release SET release = '99.0.0'; DROP VIEW hosts", old), Rows ());
  const std::string said = shell (psql + "-f " SCHEMA " 2>&1; echo $?");
  EXPECT_NE (said.find ("this store is of release 99.0.0, later than this schema's " + release[0][0]
                        + ": run the schema.sql of its release"),
             std::string::npos)
    << said;
  EXPECT_EQ (said.substr (said.rfind ('\n') + 1), "3");
  EXPECT_EQ (this->query ("SELECT to_regclass ('hosts') IS NULL", old), (Rows{ { "t" } }));
}

// The alarm load of a small plant, worked out by hand: a flood of two
// periods, a chattering alarm across a 10-minute boundary, an alarm that
// comes three times but not within a minute, a quiet plant. The counts the
// figures are read from stay what the rows say, whatever is added again,
// by hand, deleted or dropped.
TEST_F (Store, TheAlarmLoadIsWhatTheAlertsSay)
{
  const std::uint64_t w = 0x5151515151515151ULL, v = 0x5252525252525252ULL;
  // Three days ago, in a day of its own (for the day's drop at the end).
  const std::string day = shell ("date -u -d '3 days ago' +%Y-%m-%d");
  ASSERT_EQ (this->query ("SELECT alerts_add_days ('" + day + "', '" + day + "')", this->admin_), Rows{ { "" } });
  const auto on = [&day] (const char *time) { return day + " " + time; };
  std::string file;
  std::uint64_t seq = 0;
  char at[32];
  for (int i = 0; i < 12; ++i)  // 08:00-08:10: 12
    {
      std::snprintf (at, sizeof at, "08:0%d:%02d", i / 2, (i % 2) * 30);
      file += alarmLine (w, ++seq, on (at).c_str (), "P1", "flow low " + std::to_string (i % 4));
    }
  for (int i = 0; i < 8; ++i)  // 08:10-08:20: 11 with the chattering alarm's first two
    {
      std::snprintf (at, sizeof at, "08:1%d:00", i);
      file += alarmLine (w, ++seq, on (at).c_str (), "P1", "flow low " + std::to_string (i % 4));
    }
  file += alarmLine (w, ++seq, on ("08:18:00").c_str (), "P1", "door open");
  file += alarmLine (w, ++seq, on ("08:19:40").c_str (), "P1", "pump trip");
  file += alarmLine (w, ++seq, on ("08:19:59").c_str (), "P1", "pump trip");
  file += alarmLine (w, ++seq, on ("08:20:30").c_str (), "P1", "pump trip");  // 08:20-08:30: 3
  file += alarmLine (w, ++seq, on ("08:24:00").c_str (), "P1", "door open");
  file += alarmLine (w, ++seq, on ("08:29:59").c_str (), "P1", "door open");
  file += alarmLine (v, 1, on ("08:05:00").c_str (), "P2", "flow low 0");  // a quiet plant, an alarm of the same name
  for (int i = 0; i < 10; ++i)  // a plant at 10 in a period, which is no flood
    {
      std::snprintf (at, sizeof at, "08:%02d:%02d", 30 + i * 50 / 60, i * 50 % 60);
      file += alarmLine (0x5353535353535353ULL, i + 1, on (at).c_str (), "P3", "level high");
    }
  this->append ("10.5.1.1.jsonl", file);
  this->loadAll ();
  ASSERT_EQ (this->value ("SELECT count (*) FROM alerts"), "37");

  const std::string range = "'" + on ("08:00+00") + "', '" + on ("09:00+00") + "'";
  EXPECT_EQ (this->query ("SELECT * FROM alarm_load (" + range + ", 'P1')"),
             (Rows{ { on ("08:00:00+00"), "12" }, { on ("08:10:00+00"), "11" }, { on ("08:20:00+00"), "3" },
                    { on ("08:30:00+00"), "0" }, { on ("08:40:00+00"), "0" }, { on ("08:50:00+00"), "0" } }));
  EXPECT_EQ (this->query ("SELECT * FROM alarm_load_figures (" + range + ", 'P1')"),
             (Rows{ { "6", "26", "4.33", "12", "2", "0.3333" } }));
  EXPECT_EQ (this->query ("SELECT * FROM alarm_load_figures ('" + on ("13:30+05:30") + "', '" + on ("14:30+05:30") + "', 'P1')"),
             this->query ("SELECT * FROM alarm_load_figures (" + range + ", 'P1')"))
    << "the same hour, said in another time zone";
  EXPECT_EQ (this->query ("SELECT * FROM alarm_load_figures (" + range + ", 'P2')"),
             (Rows{ { "6", "1", "0.17", "1", "0", "0.0000" } }));
  EXPECT_EQ (this->query ("SELECT * FROM alarm_floods (" + range + ", 'P1')"),
             (Rows{ { on ("08:00:00+00"), on ("08:20:00+00"), "2", "23", "12" } }));
  EXPECT_EQ (this->query ("SELECT * FROM alarm_floods (" + range + ", 'P2')"), Rows ());
  EXPECT_EQ (this->query ("SELECT * FROM alarm_floods (" + range + ", 'P3')"), Rows ()) << "10 in a period is no flood";
  EXPECT_EQ (this->query ("SELECT peak, flood_periods FROM alarm_load_figures (" + range + ", 'P3')"), (Rows{ { "10", "0" } }));
  EXPECT_EQ (this->query ("SELECT plant, alarm, alerts, share FROM alarm_top (" + range + ", 'P1', 3)"),
             (Rows{ { "P1", "[\"flow low 0\", \"tag\"]", "5", "0.1923" },
                    { "P1", "[\"flow low 1\", \"tag\"]", "5", "0.1923" },
                    { "P1", "[\"flow low 2\", \"tag\"]", "5", "0.1923" } }));
  EXPECT_EQ (this->query ("SELECT plant, alarm, alerts FROM alarm_top (" + range + ") WHERE plant = 'P2'"),
             (Rows{ { "P2", "[\"flow low 0\", \"tag\"]", "1" } }));
  EXPECT_EQ (this->query ("SELECT * FROM alarm_chatter (" + range + ")"),
             (Rows{ { "P1", "[\"pump trip\", \"tag\"]", "3", "3" } }))
    << "three in 50 s across 08:20; the door three times in 12 minutes is no chatter";
  EXPECT_EQ (this->query ("SELECT * FROM alarm_chatter ('" + on ("08:20+00") + "', '" + on ("09:00+00") + "')"), Rows ())
    << "a range that holds only the last of the three";
  EXPECT_EQ (this->query ("SELECT plant, alerts FROM alarm_plants ORDER BY plant"),
             (Rows{ { "P1", "26" }, { "P2", "1" }, { "P3", "10" } }));

  // A range refused, said; nothing of a reader's changes the counts.
  for (const char *bad : { "'2027-01-02 09:00+00', '2027-01-02 08:00+00'", "'2026-01-01+00', '2027-02-06+00'" })
    EXPECT_EQ (this->query (std::string ("SELECT * FROM alarm_load (") + bad + ")").at (0).at (0), "ERROR") << bad;
  EXPECT_EQ (this->query ("DELETE FROM alarm_counts").at (0).at (0), "ERROR");

  // The counts are the rows' whatever happens to them.
  const std::string counts = "SELECT slot, plant, alarm, alerts FROM alarm_counts ORDER BY 1, 2, 3";
  const std::string fromRows = "SELECT alarm_slot (time), second_text, json_build_array (first_text, list_text)::text, count (*) "
                               "FROM alerts GROUP BY 1, 2, 3 ORDER BY 1, 2, 3";
  const auto sameAsRows = [&] (const char *after) {
    EXPECT_EQ (this->query (counts), this->query (fromRows)) << after;
  };
  sameAsRows ("loaded");
  this->append ("10.5.1.1.jsonl", file);  // all of it again
  this->loadAll ();
  sameAsRows ("a repeat");
  ASSERT_EQ (this->query ("INSERT INTO alerts SELECT writer, seq, time + interval '3 days', short_value, long_value, "
                          "'forged', second_text, third_text, list_text, sender, received, 'forged' FROM alerts "
                          "WHERE writer = '5151515151515151' AND seq <= 2",
                          this->admin_),
             Rows ());
  sameAsRows ("doubles put in by hand");
  ASSERT_EQ (this->query ("DELETE FROM alerts WHERE seq BETWEEN 20 AND 22", this->admin_), Rows ());
  sameAsRows ("rows deleted by hand");
  EXPECT_EQ (this->query ("SELECT * FROM alarm_chatter (" + range + ")"), Rows ());
  ASSERT_EQ (this->query ("UPDATE alarm_settings SET plant = 'third_text', area = 'second_text', alarm = '{first_text}'",
                          this->admin_),
             Rows ());
  EXPECT_EQ (this->query ("SELECT plant, alerts FROM alarm_plants"), (Rows{ { "area", "34" } }))
    << "the settings changed: the counts made again by them";
  ASSERT_EQ (this->query ("UPDATE alarm_settings SET plant = DEFAULT, area = DEFAULT, alarm = DEFAULT", this->admin_), Rows ());
  sameAsRows ("the settings back");
  for (const char *bad : { "plant = 'line'", "alarm = '{}'", "alarm = '{first_text,sender}'" })
    EXPECT_EQ (this->query (std::string ("UPDATE alarm_settings SET ") + bad, this->admin_).at (0).at (0), "ERROR")
      << bad << ": only texts say a plant, an area and an alarm";

  // The day dropped with the alerts kept: its counts go with it.
  ASSERT_EQ (this->query ("UPDATE alerts_kept SET keep = interval '1 day'", this->admin_), Rows ());
  store::PgStore (this->loader_).maintain ();
  EXPECT_EQ (this->value ("SELECT count (*) FROM alerts"), "0");
  EXPECT_EQ (this->query (counts), Rows ());
}

// Days no longer kept go whole, and leave no false gap: what a writer sent
// is not missing for being old. A repeat of a dropped day adds nothing.
TEST_F (Store, DaysNoLongerKeptGoAndLeaveNoGap)
{
  const std::uint64_t w = 0x2626262626262626ULL;
  const std::string days = shell ("for d in 9 8 7 6 5 4 3 2 1 0; do date -u -d \"$d days ago\" +%Y-%m-%d; done");
  ASSERT_EQ (this->query ("SELECT alerts_add_days (current_date - 9, current_date)", this->admin_), Rows{ { "" } });
  std::istringstream in (days);
  std::string file, day;
  for (std::uint64_t seq = 1; std::getline (in, day); ++seq)
    {
      std::string line = serverLine (w, seq);
      line.replace (line.find ("2026-12-23"), 10, day);
      file += line;
    }
  this->append ("10.5.0.1.jsonl", file);
  this->loadAll ();
  ASSERT_EQ (this->value ("SELECT count(*) FROM alerts"), "10");
  EXPECT_EQ (this->query ("SELECT alerts_maintain ()", this->reader_).at (0).at (0), "ERROR") << "a reader may not";

  ASSERT_EQ (this->query ("UPDATE alerts_kept SET keep = interval '3 days'", this->admin_), Rows ());
  store::PgStore (this->loader_).maintain ();  // as the loader does at its start and hourly
  EXPECT_EQ (this->value ("SELECT string_agg (seq::text, ',' ORDER BY seq) FROM alerts"), "7,8,9,10");
  EXPECT_EQ (this->query ("SELECT * FROM writer_gaps"), Rows ()) << "the dropped days are no gap";
  EXPECT_EQ (this->query ("SELECT alerts, last_seq, missing FROM writers"), (Rows{ { "10", "10", "0" } }));
  // The whole file again: the old lines repeat, nothing comes back.
  this->query ("UPDATE loader_files SET position = 0", this->admin_);
  this->loadAll ();
  EXPECT_EQ (this->value ("SELECT count(*) FROM alerts"), "4");
  EXPECT_EQ (this->value ("SELECT count(*) FROM conflicts"), "0");
}

// No row wins in silence: a line that disagrees with the store (another
// line under a stored writer and seq, a writer of another sender, a seq no
// host could have reached) is kept apart in conflicts beside what the store
// holds, once however often it comes; the store keeps what it had.
TEST_F (Store, WhatDisagreesWithTheStoreIsKeptApartNeverStored)
{
  const std::uint64_t w = 0x1818181818181818ULL, forged = 0x1919191919191919ULL;
  const std::string genuine = serverLine (w, 1), other = serverLine (w, 1, u"another text");
  const auto without = [] (std::string line) {
    line.pop_back ();
    return line;
  };
  this->append ("10.2.0.1.jsonl", genuine + serverLine (w, 2));
  this->loadAll ();
  // A row put in by hand, under a writer the genuine host has yet to send.
  ASSERT_EQ (this->query ("INSERT INTO alerts SELECT '" + std::string ("1919191919191919") + "', 1, time, short_value, "
                          "long_value, 'forged', second_text, third_text, list_text, '10.9.9.9', received, 'forged line' "
                          "FROM alerts WHERE seq = 1",
                          this->admin_),
             Rows ());
  for (int round = 0; round < 2; ++round)  // sent again: nothing more
    {
      this->append ("10.2.0.1.jsonl", other + serverLine (forged, 1) + serverLine (w, 9223372036854775807ULL));
      this->append ("10.2.0.2.jsonl", serverLine (w, 3));
      this->loadAll ();
    }
  EXPECT_EQ (this->query ("SELECT writer, seq, reason, sender, line, stored_sender, stored_line FROM conflicts "
                          "ORDER BY writer, seq, reason"),
             (Rows{ { "1818181818181818", "1", "another line under a stored writer and seq", "10.2.0.1", without (other),
                      "10.2.0.1", without (genuine) },
                    { "1818181818181818", "3", "a writer of another sender", "10.2.0.2", without (serverLine (w, 3)), "",
                      "" },
                    { "1818181818181818", "9223372036854775807", "a seq far beyond its writer's last", "10.2.0.1",
                      without (serverLine (w, 9223372036854775807ULL)), "", "" },
                    { "1919191919191919", "1", "another line under a stored writer and seq", "10.2.0.1",
                      without (serverLine (forged, 1)), "10.9.9.9", "forged line" } }));
  EXPECT_EQ (this->value ("SELECT string_agg(seq::text, ',' ORDER BY seq) FROM alerts WHERE writer = '1818181818181818'"),
             "1,2");
  EXPECT_EQ (this->value ("SELECT first_text FROM alerts WHERE seq = 1 AND writer = '1818181818181818'"), "f");
  EXPECT_EQ (this->query ("SELECT * FROM writer_gaps"), Rows ()) << "a suspect seq makes no gap";
  EXPECT_EQ (this->query ("SELECT sender, other_senders FROM writers WHERE writer = '1818181818181818'"),
             (Rows{ { "10.2.0.1", "{10.2.0.2}" } }));
}

// A forger's flood costs the store a count, not a row a line: past the
// first 1,000 of a sender's conflicting lines of a day and reason, each is
// counted and none stored; and conflicts go when the alerts of their day do.
TEST_F (Store, AFloodOfConflictsIsCountedAndConflictsAreKeptAsLongAsAlerts)
{
  const std::uint64_t w = 0x2929292929292929ULL;
  this->append ("10.8.0.1.jsonl", serverLine (w, 1));
  this->loadAll ();
  std::string flood;
  for (std::uint64_t s = 1; s <= 1500; ++s)
    flood += serverLine (w, s);
  this->append ("10.8.0.2.jsonl", flood);  // another sender's writer, line after line
  this->loadAll ();
  EXPECT_EQ (this->value ("SELECT count(*) FROM alert_conflicts WHERE sender = '10.8.0.2'"), "1000");
  EXPECT_EQ (this->query ("SELECT sender, reason, lines, not_kept FROM conflict_floods", this->reader_),
             (Rows{ { "10.8.0.2", "a writer of another sender", "1500", "500" } }));
  EXPECT_EQ (this->value ("SELECT count(*) FROM alerts"), "1");
  // Kept three days: what came before goes with the alerts of its days.
  ASSERT_EQ (this->query ("UPDATE alert_conflicts SET received = now () - interval '5 days' WHERE seq <= 10; "
                          "UPDATE conflict_counts SET day = day - 5; UPDATE alerts_kept SET keep = interval '3 days'; "
                          "INSERT INTO conflict_counts VALUES ('10.8.0.3', 'r', (now () AT TIME ZONE 'UTC')::date - 3, 7)",
                          this->admin_),
             Rows ());
  this->append ("10.8.0.2.jsonl", serverLine (w, 2000));
  this->loadAll ();
  EXPECT_EQ (this->query ("SELECT alerts_maintain ()", this->loader_), Rows{ { "" } });
  EXPECT_EQ (this->value ("SELECT count(*) FROM alert_conflicts"), "991");
  EXPECT_EQ (this->query ("SELECT lines FROM conflict_counts ORDER BY lines"), (Rows{ { "1" }, { "7" } }))
    << "the oldest day kept keeps its counts";
  EXPECT_EQ (this->query ("SELECT * FROM conflict_floods"), Rows ());
}

// The runs the gaps are read from, kept batch by batch, say what the rows
// say, whatever order and batches the seqs come in.
TEST_F (Store, TheRunsKeptWithTheRowsAreWhatTheRowsSay)
{
  std::srand (7);
  std::string file;
  for (int i = 0; i < 1500; ++i)
    file += serverLine (0x2121212121212100ULL + std::rand () % 3, 1 + std::rand () % 400);
  this->append ("10.3.0.1.jsonl", file);
  for (const std::size_t batch : { 3, 40, 0 })
    {
      if (batch == 0)  // rows deleted by hand: missing again
        this->query ("DELETE FROM alerts WHERE seq % 7 = 0 OR seq BETWEEN 100 AND 120", this->admin_);
      else
        {
          this->query ("TRUNCATE alerts, writer_senders; UPDATE loader_files SET position = 0", this->admin_);
          EXPECT_EQ (this->value ("SELECT count(*) FROM writer_runs"), "0");
          this->loadAll (batch);
        }
      const std::string fromRows
        = "SELECT writer, first_missing, last_missing FROM "
          "(SELECT writer, lag (seq, 1, 0::bigint) OVER (PARTITION BY writer ORDER BY seq) + 1 AS first_missing, "
          "seq - 1 AS last_missing FROM alerts) AS g WHERE last_missing >= first_missing ORDER BY 1, 2";
      EXPECT_EQ (this->query ("SELECT writer, first_missing, last_missing FROM writer_gaps ORDER BY 1, 2"),
                 this->query (fromRows))
        << batch;
      EXPECT_EQ (this->query ("SELECT writer, alerts, last_seq FROM writers ORDER BY 1"),
                 this->query ("SELECT writer, count(*), max(seq) FROM alerts GROUP BY 1 ORDER BY 1"))
        << batch;
      EXPECT_EQ (this->value ("SELECT count(*) FROM writer_runs a JOIN writer_runs b USING (writer) "
                              "WHERE a.first_seq < b.first_seq AND a.last_seq + 1 >= b.first_seq"),
                 "0")
        << batch << ": runs that touch are one";
    }
}

// A writer and seq is one alert in the whole store, whatever the time a row
// says: the key holds the time for the days' partitions, so a row put in
// by hand under a stored writer and seq with another time, or two such in
// one statement, would stand beside it. The double is kept apart; a new
// writer's rows put in by hand are the writer's as the loader's would be.
TEST_F (Store, AWriterAndSeqIsOneAlertWhateverTheTime)
{
  const std::uint64_t w = 0x2727272727272727ULL;
  this->append ("10.6.0.0.jsonl", serverLine (0x2626262626262626ULL, 1) + serverLine (0x2626262626262626ULL, 2));
  this->loadAll ();  // another writer's, stored first: a plain repeat is looked up as its own writer's
  this->append ("10.6.0.1.jsonl", serverLine (w, 1) + serverLine (w, 2));
  this->loadAll ();
  const std::string copy = "INSERT INTO alerts SELECT writer, %s, time + interval '%s', short_value, long_value, "
                           "first_text, second_text, third_text, list_text, sender, received, %s FROM alerts "
                           "WHERE writer = '2727272727272727' AND seq = 1";
  const auto insert = [&] (const char *seq, const char *later, const char *line) {
    char sql[512];
    std::snprintf (sql, sizeof sql, copy.c_str (), seq, later, line);
    return this->query (sql, this->admin_);
  };
  ASSERT_EQ (insert ("1", "3 days", "'a forged line'"), Rows ());
  ASSERT_EQ (insert ("1", "1 day", "line"), Rows ()) << "the same line, another time: a plain repeat";
  // A double in a day before the stored row's: looked up, the stored line is the other row's.
  ASSERT_EQ (insert ("2", "-2 days", "'an earlier forged line'"), Rows ());
  ASSERT_EQ (this->query ("INSERT INTO alerts SELECT writer, 7, time + d * interval '1 day', short_value, long_value, "
                          "first_text, second_text, third_text, list_text, sender, received, 'seven ' || d FROM alerts, "
                          "generate_series (0, 2) AS d WHERE writer = '2727272727272727' AND seq = 1",
                          this->admin_),
             Rows ());
  EXPECT_EQ (this->query ("SELECT seq, count(*) FROM alerts WHERE writer = '2727272727272727' GROUP BY seq ORDER BY seq"),
             (Rows{ { "1", "1" }, { "2", "1" }, { "7", "1" } }));
  EXPECT_EQ (this->value ("SELECT line FROM alerts WHERE writer = '2727272727272727' AND seq = 7"), "seven 0");
  EXPECT_EQ (this->query ("SELECT seq, line, reason FROM alert_conflicts ORDER BY seq, line"),
             (Rows{ { "1", "a forged line", "another line under a stored writer and seq" },
                    { "2", "an earlier forged line", "another line under a stored writer and seq" },
                    { "7", "seven 1", "another line under a stored writer and seq" },
                    { "7", "seven 2", "another line under a stored writer and seq" } }));
  EXPECT_EQ (this->query ("SELECT writer, first_missing, last_missing FROM writer_gaps"),
             (Rows{ { "2727272727272727", "3", "6" } }))
    << "the rows put in by hand are the writer's; taking a double out leaves what it doubled";
  // The host's lines again, and the hand's seq 7 from the host: repeats and a conflict, nothing more.
  this->append ("10.6.0.1.jsonl", serverLine (w, 1) + serverLine (w, 7));
  this->loadAll ();
  EXPECT_EQ (this->value ("SELECT count(*) FROM alerts WHERE writer = '2727272727272727'"), "3");
  EXPECT_EQ (this->value ("SELECT count(*) FROM alert_conflicts WHERE seq = 7"), "3");
}

// What a host declares its log holds shows what the store lacks: a writer's
// lost tail, a writer that never arrived, each with the host; a host that
// stops declaring is silent. A declaration cannot move the store back, nor
// speak for another sender's writer, nor make a gap no host could fill.
TEST_F (Store, WhatTheHostsDeclareShowsWhatTheStoreLacks)
{
  const std::uint64_t w = 0x2323232323232323ULL, never = 0x2424242424242424ULL;
  const auto declared = [] (const char *at, std::uint64_t writer, std::int64_t last) {
    store::Declaration d;
    d.declared = at;
    d.every = 300;
    if (writer != 0)
      {
        char hex[17];
        std::snprintf (hex, sizeof hex, "%016llx", static_cast<unsigned long long> (writer));
        d.writer = hex;
        d.last = last;
      }
    return store::declarationLine (d) + "\n";
  };
  std::string file;
  for (std::uint64_t s = 1; s <= 5; ++s)
    file += serverLine (w, s);
  const std::string now = shell ("date -u +%Y-%m-%dT%H:%M:%S.000Z");
  file += declared (now.c_str (), w, 8) + declared (now.c_str (), never, 4);
  this->append ("10.4.0.1.jsonl", file);
  this->loadAll ();
  this->append ("10.4.0.1.jsonl", declared ("2020-01-01T00:00:00.000Z", w, 2));  // an older one, sent again
  this->append ("10.4.0.2.jsonl", declared ("2020-01-01T00:00:00.000Z", 0, 0));  // a host with no writer, long silent
  // Another host speaking for 10.4.0.1's writer, and a seq no host reaches.
  this->append ("10.4.0.3.jsonl", declared (now.c_str (), w, 100) + "{\"declared\":\"yesterday\",\"every\":300}\n");
  this->append ("10.4.0.1.jsonl", declared (now.c_str (), 0x2525252525252525ULL, 9223372036854775807LL));
  EXPECT_EQ (this->loadAll (), 0u);

  EXPECT_EQ (this->query ("SELECT writer, first_missing, last_missing, missing, sender, declared IS NOT NULL "
                          "FROM writer_gaps ORDER BY 1, 2"),
             (Rows{ { "2323232323232323", "6", "8", "3", "10.4.0.1", "t" },
                    { "2424242424242424", "1", "4", "4", "10.4.0.1", "t" } }));
  EXPECT_EQ (this->query ("SELECT writer, alerts, last_seq, missing, declared_last_seq FROM writers ORDER BY 1"),
             (Rows{ { "2323232323232323", "5", "5", "3", "8" }, { "2424242424242424", "0", "", "4", "4" } }));
  EXPECT_EQ (this->query ("SELECT sender, every, silent, writers, missing FROM hosts ORDER BY 1"),
             (Rows{ { "10.4.0.1", "00:05:00", "f", "2", "7" }, { "10.4.0.2", "00:05:00", "t", "0", "0" },
                    { "10.4.0.3", "00:05:00", "f", "0", "0" } }));
  EXPECT_EQ (this->query ("SELECT writer, seq, reason, sender FROM conflicts ORDER BY 1"),
             (Rows{ { "2323232323232323", "100", "a declaration of another sender's writer", "10.4.0.3" },
                    { "2525252525252525", "9223372036854775807", "a declared seq far beyond its writer's last",
                      "10.4.0.1" } }));
  EXPECT_EQ (this->query ("SELECT reason FROM rejected_lines"), (Rows{ { "declared is not the server's stamp" } }));

  // The host's log sent again closes both.
  std::string again;
  for (std::uint64_t s = 1; s <= 8; ++s)
    again += serverLine (w, s);
  for (std::uint64_t s = 1; s <= 4; ++s)
    again += serverLine (never, s);
  this->append ("10.4.0.1.jsonl", again);
  this->loadAll ();
  EXPECT_EQ (this->query ("SELECT * FROM writer_gaps"), Rows ());
  EXPECT_EQ (this->value ("SELECT count(*) FROM alerts"), "12");

  // A later declaration is the host's newest.
  const std::string later = shell ("date -u -d '1 min' +%Y-%m-%dT%H:%M:%S.000Z");
  this->append ("10.4.0.1.jsonl", declared (later.c_str (), 0, 0));
  this->loadAll ();
  EXPECT_EQ (this->value ("SELECT declared = '" + later + "' FROM hosts WHERE sender = '10.4.0.1'"), "t");
}

// A host whose clock ran ahead once holds nothing back: a writer's last
// seq only grows, whatever the time stamped on its declaration, so the
// later honest ones stand and what the store lacks shows; the host's clock
// ahead is said, and it still falls silent when it stops.
TEST_F (Store, AClockAheadHoldsNoLaterDeclarationBack)
{
  const std::uint64_t w = 0x2828282828282828ULL;
  const auto declared = [] (const std::string &at, std::int64_t last) {
    store::Declaration d;
    d.declared = at;
    d.every = 300;
    d.writer = "2828282828282828";
    d.last = last;
    return store::declarationLine (d) + "\n";
  };
  const std::string ahead = shell ("date -u -d '150 days' +%Y-%m-%dT%H:%M:%S.000Z");
  const std::string now = shell ("date -u +%Y-%m-%dT%H:%M:%S.000Z");
  std::string file;
  for (std::uint64_t s = 1; s <= 5; ++s)
    file += serverLine (w, s);
  this->append ("10.7.0.1.jsonl", file + declared (ahead, 5));
  this->loadAll ();
  EXPECT_EQ (this->query ("SELECT clock_ahead > interval '149 days', silent FROM hosts"), (Rows{ { "t", "f" } }));
  this->append ("10.7.0.1.jsonl", declared (now, 9) + declared (now, 8));  // the later batch of one writer's
  this->loadAll ();
  this->append ("10.7.0.1.jsonl", declared (now, 7));  // an older one, sent again
  this->loadAll ();
  EXPECT_EQ (this->query ("SELECT first_missing, last_missing, sender FROM writer_gaps"),
             (Rows{ { "6", "9", "10.7.0.1" } }));
  EXPECT_EQ (this->query ("SELECT declared_last_seq FROM writers"), (Rows{ { "9" } }));
  EXPECT_EQ (this->query ("SELECT clock_ahead IS NULL, declared < now () + interval '1 day' FROM hosts"),
             (Rows{ { "t", "t" } }));
  // Heard from last a while ago, however far ahead its last stamp.
  this->append ("10.7.0.1.jsonl", declared (ahead, 9));
  this->loadAll ();
  ASSERT_EQ (this->query ("UPDATE declaring_hosts SET received = now () - interval '11 minutes'", this->admin_), Rows ());
  EXPECT_EQ (this->query ("SELECT silent FROM hosts"), (Rows{ { "t" } }));
  // The loader moves a writer's last seq, never whose it is.
  EXPECT_EQ (this->query ("UPDATE writer_declarations SET sender = 'x'", this->loader_).at (0).at (0), "ERROR");
}

// A full disk leaves a line torn, and the next line written onto it: the
// fragment is kept apart, the alert or declaration after it stored, each by
// where it begins.
TEST_F (Store, WhatIsGluedToATornLineIsStored)
{
  const std::uint64_t w = 0x1717171717171717ULL;
  const std::string torn = serverLine (w, 1).substr (0, 40);
  this->append ("10.1.5.1.jsonl", torn + serverLine (w, 2) + serverLine (w, 3));
  this->loadAll ();
  EXPECT_EQ (this->value ("SELECT string_agg(seq::text, ',' ORDER BY seq) FROM alerts"), "2,3");
  const Rows kept = this->query ("SELECT position, line FROM rejected_lines");
  ASSERT_EQ (kept, (Rows{ { "0", hex (torn) } }));
  EXPECT_EQ (this->value ("SELECT line FROM alerts WHERE seq = 2"), serverLine (w, 2).substr (0, serverLine (w, 2).size () - 1));
  // Two whole alerts on one line (a newline lost): both stored, nothing kept apart.
  std::string two = serverLine (w, 4);
  two.pop_back ();
  this->append ("10.1.5.1.jsonl", two + serverLine (w, 5));
  this->loadAll ();
  EXPECT_EQ (this->value ("SELECT string_agg(seq::text, ',' ORDER BY seq) FROM alerts"), "2,3,4,5");
  EXPECT_EQ (this->value ("SELECT count(*) FROM rejected_lines"), "1");
  // A host's declaration written onto a torn line: declared all the same.
  store::Declaration d;
  d.declared = "2026-12-26T08:00:00.000Z";
  d.every = 300;
  d.writer = "1717171717171717";
  d.last = 9;
  this->append ("10.1.5.1.jsonl", serverLine (w, 6).substr (0, 90) + store::declarationLine (d) + "\n");
  this->loadAll ();
  EXPECT_EQ (this->query ("SELECT first_missing, last_missing FROM writer_gaps"),
             (Rows{ { "1", "1" }, { "6", "9" } }));
  EXPECT_EQ (this->value ("SELECT count(*) FROM rejected_lines"), "2");
}

// What the loader cannot load is said once, named in files_not_loaded with
// why and since when, and the other files load on; a row goes when its file
// loads again or is gone. Nothing is opened that could block (a FIFO).
TEST_F (Store, NothingInTheFolderIsPassedOverInSilence)
{
  const std::uint64_t w = 0x1212121212121212ULL;
  this->append ("10.1.0.1.jsonl", serverLine (w, 1) + serverLine (w, 2));
  ASSERT_EQ (mkfifo (this->files_.path ("10.1.0.2.jsonl").c_str (), 0644), 0);
  std::filesystem::create_directory (this->files_.path ("10.1.0.3.jsonl"));
  std::filesystem::create_symlink ("10.1.0.1.jsonl", this->files_.path ("10.1.0.4.jsonl"));
  Rows expected{ { "10.1.0.2.jsonl", "a FIFO" }, { "10.1.0.3.jsonl", "a folder" },
                 { "10.1.0.4.jsonl", "a symbolic link" } };
  // A device too, where the test may make one (as root).
  if (mknod (this->files_.path ("10.1.0.5.jsonl").c_str (), S_IFCHR | 0644, makedev (1, 3)) == 0)
    expected.push_back ({ "10.1.0.5.jsonl", "a device" });
  std::string said;
  for (int round = 0; round < 2; ++round)
    {
      testing::internal::CaptureStderr ();
      this->loadAll ();
      said += testing::internal::GetCapturedStderr ();
      EXPECT_EQ (this->value ("SELECT string_agg(seq::text, ',' ORDER BY seq) FROM alerts"), "1,2");
      EXPECT_EQ (this->query ("SELECT name, reason FROM files_not_loaded ORDER BY name"), expected) << round;
    }
  for (const Rows::value_type &row : expected)
    {
      const std::string line = "alert-loader: " + this->folder_ + "/" + row[0] + " is not loaded: " + row[1] + "\n";
      const std::size_t at = said.find (line);
      EXPECT_NE (at, std::string::npos) << said;
      EXPECT_EQ (said.find (line, at + 1), std::string::npos) << "said twice:\n" << said;
    }
  const std::string since = this->value ("SELECT since FROM files_not_loaded WHERE name = '10.1.0.2.jsonl'");
  this->loadAll ();
  EXPECT_EQ (this->value ("SELECT since FROM files_not_loaded WHERE name = '10.1.0.2.jsonl'"), since);

  // Mended: the FIFO gone, the folder a file. The view forgets them, and says so.
  std::filesystem::remove (this->files_.path ("10.1.0.2.jsonl"));
  std::filesystem::remove (this->files_.path ("10.1.0.3.jsonl"));
  std::filesystem::remove (this->files_.path ("10.1.0.5.jsonl"));
  this->append ("10.1.0.3.jsonl", serverLine (w + 1, 1));
  testing::internal::CaptureStderr ();
  this->loadAll ();
  said = testing::internal::GetCapturedStderr ();
  EXPECT_NE (said.find (this->folder_ + "/10.1.0.3.jsonl loads again"), std::string::npos) << said;
  EXPECT_EQ (this->query ("SELECT name FROM files_not_loaded"), (Rows{ { "10.1.0.4.jsonl" } }));
  EXPECT_EQ (this->value ("SELECT count(*) FROM alerts"), "3");
}

// A file the loader's user cannot open (the collector's output mended to
// 0600, as root would leave it): said, named, and the rest loads.
TEST_F (Store, AFileTheLoaderMayNotOpenIsNamed)
{
  if (geteuid () != 0)
    GTEST_SKIP () << "needs root, to be a loader that may not read a file";
  const std::uint64_t w = 0x1313131313131313ULL;
  this->append ("10.1.1.1.jsonl", serverLine (w, 1));
  this->append ("10.1.1.2.jsonl", serverLine (w + 1, 1));
  chmod (this->files_.path ("10.1.1.2.jsonl").c_str (), 0600);
  chmod (this->folder_.c_str (), 0755);
  const std::string err = this->logs_.path ("unreadable.err");
  const std::string out = shell ("setpriv --reuid=nobody --regid=nogroup --clear-groups " ALERT_LOADER " --once --db '"
                                 + this->loader_ + "' '" + this->folder_ + "' 2>'" + err + "'; echo $?");
  EXPECT_EQ (out, "0") << slurp (err);
  EXPECT_EQ (this->value ("SELECT count(*) FROM alerts"), "1");
  EXPECT_EQ (this->query ("SELECT name, reason FROM files_not_loaded"),
             (Rows{ { "10.1.1.2.jsonl", "cannot open it: Permission denied" } }));
  EXPECT_NE (slurp (err).find ("10.1.1.2.jsonl is not loaded: cannot open it: Permission denied"), std::string::npos)
    << slurp (err);
}

// A position the store has that cannot be (negative, past the end, inside a
// line) is said, and the file loaded from its start: nothing of it is lost,
// nothing doubled.
TEST_F (Store, APositionThatCannotBeIsSaidAndTheFileLoadsFromItsStart)
{
  const std::uint64_t w = 0x1414141414141414ULL;
  this->append ("10.1.2.1.jsonl", serverLine (w, 1) + serverLine (w, 2) + serverLine (w, 3));
  this->loadAll ();
  const struct
  {
    const char *position, *said;
  } rows[] = {
    { "-5", "-5, is negative" },
    { "position + 100000", "is past its end" },
    { "10", "10, is not at the start of a line" },
  };
  for (const auto &row : rows)
    {
      ASSERT_EQ (this->query (std::string ("UPDATE loader_files SET position = ") + row.position
                              + "; DELETE FROM alerts WHERE seq = 2",
                              this->admin_),
                 Rows ());
      testing::internal::CaptureStderr ();
      this->loadAll ();
      const std::string said = testing::internal::GetCapturedStderr ();
      EXPECT_NE (said.find (row.said), std::string::npos) << row.position << ": " << said;
      EXPECT_NE (said.find ("loaded from its start"), std::string::npos) << said;
      EXPECT_EQ (this->value ("SELECT string_agg(seq::text, ',' ORDER BY seq) FROM alerts"), "1,2,3") << row.position;
      EXPECT_EQ (this->query ("SELECT position FROM loader_files", this->admin_),
                 (Rows{ { std::to_string (std::filesystem::file_size (this->files_.path ("10.1.2.1.jsonl"))) } }));
    }
  EXPECT_EQ (this->value ("SELECT count(*) FROM rejected_lines"), "0");
}

// A database that cannot hold every text (LATIN1: no CJK, no emoji) is
// refused before a line goes in, and the loader ends instead of retrying.
TEST_F (Store, ADatabaseThatIsNotUtf8IsRefusedAtStart)
{
  ASSERT_EQ (this->query ("CREATE DATABASE latin ENCODING 'LATIN1' TEMPLATE template0 LC_COLLATE 'C' LC_CTYPE 'C'",
                          this->admin_),
             Rows ());
  const std::string latin = this->admin_ + " dbname=latin";
  try
    {
      store::PgStore s (latin);
      ADD_FAILURE () << "a LATIN1 database taken";
    }
  catch (const store::Unfit &e)
    {
      EXPECT_NE (std::string (e.what ()).find ("is LATIN1, not UTF8"), std::string::npos) << e.what ();
    }
  this->append ("10.1.3.1.jsonl", serverLine (0x1515151515151515ULL, 1));
  const std::string err = this->logs_.path ("latin.err");
  EXPECT_EQ (shell (ALERT_LOADER " --db '" + latin + "' '" + this->folder_ + "' 2>'" + err + "'; echo $?"), "1");
  EXPECT_NE (slurp (err).find ("not UTF8"), std::string::npos) << slurp (err);
}

// An error that lasts is said once, and its end with how long and how many
// retries; none of it quotes an alert.
TEST_F (Store, ALastingRefusalIsSaidOnceAndItsEnd)
{
  ASSERT_EQ (this->query ("REVOKE INSERT ON alerts FROM alert_loader", this->admin_), Rows ());
  const std::uint64_t w = 0x1616161616161616ULL;
  this->append ("10.1.4.1.jsonl", serverLine (w, 1));
  const std::string err = this->logs_.path ("lasting.err");
  LoaderProcess loader (this->loader_, this->folder_, err);
  std::this_thread::sleep_for (3500ms);
  ASSERT_EQ (this->query ("GRANT INSERT ON alerts TO alert_loader", this->admin_), Rows ());
  EXPECT_TRUE (becomes ([&] { return this->value ("SELECT count(*) FROM alerts"); }, "1"));
  loader.stop (SIGTERM);
  const std::string said = slurp (err);
  const std::size_t first = said.find ("permission denied for table alerts");
  EXPECT_NE (first, std::string::npos) << said;
  EXPECT_EQ (said.find ("permission denied", first + 1), std::string::npos) << "said at every retry:\n" << said;
  EXPECT_TRUE (std::regex_search (said, std::regex ("loading " + this->folder_ + " again, after [0-9]+ s and [1-9][0-9]* retries")))
    << said;
}

// What the loader says while the store cannot be reached: one line a
// message, each its own (libpq ends its messages with a newline and puts a
// hint on a line of its own), naming what waits: a host's log by its file.
TEST_F (Store, WhileTheStoreIsAwayEachMessageIsOneLineNamingWhatWaits)
{
  const std::string log = this->files_.path ("host.jsonl"), err = this->logs_.path ("away.err");
  this->append ("host.jsonl", serverLine (0x1515151515151515ULL, 1));
  LoaderProcess loader ("host=" + this->files_.path ("no-server") + " port=1", "", err, { "--log", log });
  std::this_thread::sleep_for (2500ms);
  loader.stop (SIGTERM);
  const std::string said = slurp (err);
  std::istringstream lines (said);
  std::size_t count = 0;
  for (std::string line; std::getline (lines, line); ++count)
    EXPECT_EQ (line.rfind ("alert-loader: ", 0), 0u) << "a line not its own: " << line;
  EXPECT_EQ (count, 1u) << said;
  EXPECT_NE (said.find ("failed: No such file or directory Is the server running locally"), std::string::npos) << said;
  EXPECT_NE (said.find ("; the lines wait in " + log + ", tried again every 1 s\n"), std::string::npos) << said;
  for (const char *program : { ALERT_LOADER })
    EXPECT_EQ (shell (std::string ("'") + program + "' --version; echo $?"), "alert-loader (COMEventHandler " COMEH_VERSION ")\n0");
}

// Killed in the middle of a load, and started again: every line once, none
// twice, none kept apart twice.
TEST_F (Store, TheLoaderKilledMidLoadStoresEachLineOnce)
{
  const std::uint64_t w = 0x6666666666666666ULL;
  std::string s;
  const std::uint64_t total = 200000;
  for (std::uint64_t i = 1; i <= total; ++i)
    s += serverLine (w, i) + (i % 1000 == 0 ? "not json\n" : "");
  this->append ("10.0.0.6.jsonl", s);
  const std::string err = this->logs_.path ("loader.err");
  for (int round = 0; round < 3; ++round)
    {
      LoaderProcess loader (this->loader_, this->folder_, err, { "--batch", "500" });
      std::this_thread::sleep_for (std::chrono::milliseconds (300 + 200 * round));
      loader.stop (SIGKILL);
    }
  LoaderProcess last (this->loader_, this->folder_, err);
  EXPECT_TRUE (becomes ([&] { return this->value ("SELECT count(*) FROM alerts"); }, std::to_string (total)));
  EXPECT_EQ (this->value ("SELECT count(*) FROM rejected_lines"), std::to_string (total / 1000));
  EXPECT_EQ (this->query ("SELECT * FROM writer_gaps"), Rows ());
  last.stop (SIGTERM);
  std::remove (err.c_str ());
}

// The roles do what they say: readers read, the loader adds and changes no alert.
TEST_F (Store, ReadersReadAndTheLoaderOnlyAdds)
{
  this->append ("10.0.0.8.jsonl", serverLine (0x7777777777777777ULL, 1));
  this->loadAll ();
  const struct
  {
    const char *who, *sql;
  } refused[] = {
    { "reader", "INSERT INTO alerts SELECT * FROM alerts" },
    { "reader", "DELETE FROM alerts" },
    { "reader", "UPDATE loader_files SET position = 0" },
    { "loader", "DELETE FROM alerts" },
    { "loader", "UPDATE alerts SET first_text = 'x'" },
    { "loader", "DROP TABLE alerts" },
  };
  for (const auto &r : refused)
    {
      const Rows out = this->query (r.sql, this->as (r.who));
      ASSERT_FALSE (out.empty ()) << r.who << ": " << r.sql;
      EXPECT_EQ (out[0][0], "ERROR") << r.who << " may: " << r.sql;
    }
  EXPECT_EQ (this->value ("SELECT count(*) FROM last_alerts"), "1");
}

// One loader a folder; bad usage says what is wrong.
TEST_F (Store, ASecondLoaderAndBadUsageAreRefused)
{
  auto first = std::make_unique<store::PgStore> (this->loader_);
  ASSERT_TRUE (first->claim (this->folder_));
  std::filesystem::create_directory_symlink (this->folder_, this->logs_.path ("link"));
  const std::string run = std::string (ALERT_LOADER) + " --once --db '" + this->loader_ + "' ";
  const struct
  {
    std::string args, said;
    int status;
  } rows[] = {
    { "'" + this->folder_ + "'", "alert-loader: another loader is loading " + this->folder_, 1 },
    { "'" + this->folder_ + "/'", "alert-loader: another loader is loading " + this->folder_ + "/", 1 },
    { "'" + this->logs_.path ("link") + "'", "alert-loader: another loader is loading " + this->logs_.path ("link"), 1 },
    { "", "alert-loader: which folder?", 2 },
    { "--batch 0 x", "alert-loader: --batch takes a number of lines from 1 to 1000000", 2 },
    { "--batch ' 5' x", "alert-loader: --batch takes a number of lines from 1 to 1000000", 2 },
    { "--poll ten x", "alert-loader: --poll takes milliseconds from 1 to 60000", 2 },
    { "--fast x", "alert-loader: unknown option --fast", 2 },
    { "x --db", "alert-loader: --db needs a value: a libpq connection string", 2 },
    { "a b", "alert-loader: one folder at most, not also \"b\"", 2 },
    { "--log ''", "alert-loader: --log needs a value: the host's alert log", 2 },
    { "--log logs/", "alert-loader: --log names a file, not a folder", 2 },
    { "--log x y", "alert-loader: a folder or --log, not both", 2 },
    { "--every 5 --log x", "alert-loader: --every takes seconds from 10 to 86400", 2 },
    { "/nonexistent", "alert-loader: cannot read /nonexistent: No such file or directory", 1 },
  };
  for (const auto &row : rows)
    {
      const std::string out = this->logs_.path ("usage");
      const int status = std::system ((run + row.args + " 2>'" + out + "'").c_str ());
      const std::string said = slurp (out);
      std::remove (out.c_str ());
      EXPECT_EQ (WEXITSTATUS (status), row.status) << row.args;
      EXPECT_EQ (said.substr (0, said.find ('\n')), row.said) << row.args;
    }

  // Not once: it waits for the first to end, then loads.
  const std::string err = this->logs_.path ("standby");
  LoaderProcess standby (this->loader_, this->folder_, err);
  this->append ("10.0.0.9.jsonl", serverLine (0x8888888888888888ULL, 1));
  std::this_thread::sleep_for (2500ms);  // a few of its tries
  EXPECT_EQ (this->value ("SELECT count(*) FROM alerts"), "0") << "two loaders at once";
  first.reset ();
  EXPECT_TRUE (becomes ([&] { return this->value ("SELECT count(*) FROM alerts"); }, "1"));
  standby.stop (SIGTERM);
  const std::string waits = "another loader is loading " + this->folder_ + "; waiting for it to end";
  const std::size_t said = slurp (err).find (waits);
  EXPECT_NE (said, std::string::npos) << slurp (err);
  EXPECT_EQ (slurp (err).find (waits, said + 1), std::string::npos) << "said more than once:\n" << slurp (err);
  std::remove (err.c_str ());
}

// A reader cannot take the loaders' lock by its folder's name (its key is
// salted with what only loaders read), and one that holds it anyway, given
// the key, stops no loader.
TEST_F (Store, NoReaderCanStopTheLoader)
{
  EXPECT_EQ (this->query ("SELECT salt FROM loader_secret", this->reader_)[0][0], "ERROR");
  const store::UniqueConnection reader (PQconnectdb (this->reader_.c_str ()));
  const std::string key = this->query ("SELECT hashtextextended (salt || '" + this->folder_ + "', 0) FROM loader_secret",
                                       this->admin_)[0][0];
  for (const std::string &sql : { "SELECT pg_advisory_lock (hashtext ('" + this->folder_ + "'))",
                                  "SELECT pg_advisory_lock (" + key + ")" })
    {
      const store::UniqueResult r (PQexec (reader.get (), sql.c_str ()));
      ASSERT_EQ (PQresultStatus (r.get ()), PGRES_TUPLES_OK) << PQerrorMessage (reader.get ());
    }
  this->append ("10.0.0.9.jsonl", serverLine (0x8989898989898989ULL, 1));
  const std::string err = this->logs_.path ("stranger");
  EXPECT_EQ (shell (ALERT_LOADER " --once --db '" + this->loader_ + "' '" + this->folder_ + "' 2>'" + err + "'; echo $?"),
             "0")
    << slurp (err);
  EXPECT_EQ (this->value ("SELECT count(*) FROM alerts"), "1");
  EXPECT_NE (slurp (err).find ("is held by role reader (pid "), std::string::npos) << slurp (err);
  EXPECT_NE (slurp (err).find ("which is no loader: loading all the same"), std::string::npos) << slurp (err);
}

// The merge straight from a loader's session, on rows of its own making: a
// new writer is the sender of its first seq in the batch, whichever comes
// last; a seq is far only past a day of alerts beyond what its writer reached.
TEST_F (Store, ANewWritersSenderAndAFarSeqAreJudgedFromTheWriter)
{
  const auto merged = [this] (const std::string &rows) {
    return this->value ("CREATE TEMPORARY TABLE alerts_in (LIKE alerts INCLUDING DEFAULTS);"
                        "CREATE TEMPORARY TABLE declarations_in (sender text, declared timestamptz, every interval,"
                        " writer text, last_seq bigint, line text);"
                        "INSERT INTO alerts_in (writer, seq, time, short_value, long_value, first_text, second_text,"
                        " third_text, list_text, sender, line) VALUES "
                          + rows + "; SELECT alerts_merge (false)",
                        this->loader_);
  };
  const auto row = [] (const char *writer, long long seq, const char *sender) {
    return std::string ("('") + writer + "', " + std::to_string (seq) + ", now (), 1, 1, 'f', 's', 't', 'l', '" + sender
           + "', 'line " + std::to_string (seq) + "')";
  };
  const char *w = "3737373737373737", *far = "3838383838383838";
  EXPECT_EQ (merged (row (w, 9, "10.1.0.9") + "," + row (w, 2, "10.1.0.2") + "," + row (w, 5, "10.1.0.5")), "2");
  EXPECT_EQ (this->query ("SELECT sender, seq FROM alerts"), (Rows{ { "10.1.0.2", "2" } }));
  EXPECT_EQ (this->query ("SELECT sender, seq, reason FROM alert_conflicts ORDER BY seq"),
             (Rows{ { "10.1.0.5", "5", "a writer of another sender" }, { "10.1.0.9", "9", "a writer of another sender" } }));

  EXPECT_EQ (merged (row (far, 1000000001, "10.1.0.1")), "1");  // a new writer's first seq past a day of alerts
  EXPECT_EQ (merged (row (far, 1000000000, "10.1.0.1")), "0");
  EXPECT_EQ (merged (row (far, 2000000000, "10.1.0.1") + "," + row (far, 2000000001, "10.1.0.1")), "1");
  EXPECT_EQ (this->query ("SELECT seq FROM alerts WHERE writer = '" + std::string (far) + "' ORDER BY seq"),
             (Rows{ { "1000000000" }, { "2000000000" } }));
  EXPECT_EQ (this->query ("SELECT seq, reason FROM alert_conflicts WHERE writer = '" + std::string (far) + "' ORDER BY seq"),
             (Rows{ { "1000000001", "a seq far beyond its writer's last" },
                    { "2000000001", "a seq far beyond its writer's last" } }));
}

// A host is silent once it has not been heard from for twice its period,
// not before; the host's period is its own.
TEST_F (Store, AHostIsSilentAfterTwoOfItsPeriods)
{
  const struct
  {
    const char *host, *every, *heard;
    const char *silent;
  } hosts[] = {
    { "10.2.0.1", "5 min", "9 min", "f" },
    { "10.2.0.2", "5 min", "11 min", "t" },
    { "10.2.0.3", "1 hour", "90 min", "f" },
    { "10.2.0.4", "1 hour", "121 min", "t" },
  };
  for (const auto &h : hosts)
    ASSERT_EQ (this->query (std::string ("INSERT INTO declaring_hosts VALUES ('") + h.host + "', now () - interval '"
                              + h.heard + "', interval '" + h.every + "', now () - interval '" + h.heard + "')",
                            this->admin_),
               Rows ());
  for (const auto &h : hosts)
    EXPECT_EQ (this->value (std::string ("SELECT silent FROM hosts WHERE sender = '") + h.host + "'"), h.silent)
      << h.host << ", every " << h.every << ", heard " << h.heard << " ago";
}


// Hosts that load their own logs straight into the store: each a login
// role named as its certificate, member of alert_host.
class Hosts : public Store
{
protected:
  void
  SetUp () override
  {
    Store::SetUp ();
    for (const char *host : { WEB1, WEB2 })
      ASSERT_EQ (this->query (std::string ("CREATE ROLE \"") + host + "\" LOGIN IN ROLE alert_host", this->admin_), Rows ());
  }

  /// What @a host's log folder holds loaded as that host; the lines that
  /// disagreed with the store.
  std::size_t
  loadAs (const char *host, const TempDir &logs) const
  {
    store::PgStore s (this->as (host), store::PgStore::AsHost{ 300s });
    store::Loader l (logs.path (), s, 1000, "alertlog.jsonl");
    while (l.pass () > 0)
      ;
    return s.conflicts ();
  }

  static void
  append (const TempDir &logs, const std::string &file, const std::string &text)
  {
    std::ofstream (logs.path (file), std::ios::binary | std::ios::app) << text;
  }

  static constexpr const char *WEB1 = "web1.hosts.test", *WEB2 = "web2.hosts.test";
  TempDir web1_{ "store_test.web1" }, web2_{ "store_test.web2" };
};

// A host's log and its rotated files go in as the host, whatever its lines
// say; a writer of another host's is a conflict; the host reads nothing and
// can touch no other host's files.
TEST_F (Hosts, AHostLoadsItsOwnLogAsItselfAndNothingMore)
{
  const std::uint64_t a = 0x2121212121212121ULL, b = 0x2222222222222222ULL;
  append (this->web1_, "alertlog.jsonl.1", serverLine (a, 1) + serverLine (a, 2) + serverLine (a, 3));
  append (this->web1_, "alertlog.jsonl", serverLine (a, 4) + "not json\n" + serverLine (a, 5));
  append (this->web1_, "notes.txt", serverLine (a, 99));  // not the log
  EXPECT_EQ (this->loadAs (WEB1, this->web1_), 0u);
  append (this->web1_, "alertlog.jsonl", serverLine (a, 6));
  EXPECT_EQ (this->loadAs (WEB1, this->web1_), 0u);
  EXPECT_EQ (this->query ("SELECT sender, string_agg (seq::text, ',' ORDER BY seq) FROM alerts GROUP BY sender"),
             (Rows{ { WEB1, "1,2,3,4,5,6" } }));
  EXPECT_EQ (this->query ("SELECT sender, encode (line, 'escape') FROM rejected_lines"), (Rows{ { WEB1, "not json" } }));
  EXPECT_EQ (this->query ("SELECT name, sender FROM loader_files ORDER BY name", this->admin_),
             (Rows{ { "alertlog.jsonl", WEB1 }, { "alertlog.jsonl.1", WEB1 } }));
  EXPECT_EQ (this->query ("SELECT sender, every, silent FROM hosts"), (Rows{ { WEB1, "00:05:00", "f" } }));

  // web2 sends web1's writer (a new seq, and a stored one with another text) beside its own.
  append (this->web2_, "alertlog.jsonl", serverLine (b, 1) + serverLine (a, 7) + serverLine (a, 2, u"forged"));
  EXPECT_EQ (this->loadAs (WEB2, this->web2_), 2u);
  EXPECT_EQ (this->query ("SELECT writer, sender, count (*) FROM alerts GROUP BY writer, sender ORDER BY writer"),
             (Rows{ { "2121212121212121", WEB1, "6" }, { "2222222222222222", WEB2, "1" } }));
  EXPECT_EQ (this->query ("SELECT seq, reason, sender FROM conflicts ORDER BY seq"),
             (Rows{ { "2", "a writer of another sender", WEB2 }, { "7", "a writer of another sender", WEB2 } }));
  EXPECT_EQ (this->value ("SELECT first_text FROM alerts WHERE writer = '2121212121212121' AND seq = 2"), "f");

  const std::string web1File = this->adminValue ("SELECT id FROM loader_files WHERE name = 'alertlog.jsonl'");
  const auto positionOf = [this, &web1File] {
    return this->adminValue ("SELECT position FROM loader_files WHERE id = " + web1File);
  };
  const std::string position = positionOf ();
  const struct
  {
    const char *what;
    std::string sql, said;
  } refused[] = {
    { "reads alerts", "SELECT count (*) FROM alerts", "permission denied" },
    { "reads a view", "SELECT * FROM writer_gaps", "permission denied" },
    { "reads the files", "SELECT * FROM loader_files", "permission denied" },
    { "reads the lock's salt", "SELECT salt FROM loader_secret", "permission denied" },
    { "adds a row", "INSERT INTO writer_senders VALUES ('2323232323232323', 'x')", "permission denied" },
    { "merges as the loader", "SELECT alerts_merge (false)", "permission denied" },
    { "drops days", "SELECT alerts_maintain ()", "permission denied" },
    { "takes an address's writers", "SELECT writers_move ('10.0.0.7', 'web2.hosts.test')", "permission denied" },
    { "moves another host's file",
      "BEGIN; SELECT host_begin (); INSERT INTO positions_in VALUES (" + web1File + ", 0, 'x', 0); "
      "SELECT host_commit ('300 s'); COMMIT",
      "a file that is not web2.hosts.test's" },
    { "keeps a line apart in another host's file",
      "BEGIN; SELECT host_begin (); INSERT INTO rejected_in (file, position, sender, reason, line) VALUES (" + web1File
        + ", 999, 'x', 'r', '\\x00'); SELECT host_merge (); COMMIT",
      "a line of a file that is not web2.hosts.test's" },
    { "puts a table of its own in the store's place",
      "BEGIN; CREATE TEMPORARY TABLE alerts_in (x int); SELECT host_begin (); COMMIT",
      "a table of this session has the name of one of the store's batch tables" },
  };
  for (const auto &r : refused)
    {
      const Rows out = this->query (r.sql, this->as (WEB2));
      ASSERT_FALSE (out.empty ()) << r.what;
      EXPECT_EQ (out[0][0], "ERROR") << "a host " << r.what;
      EXPECT_NE (out[0].back ().find (r.said), std::string::npos) << r.what << ": " << out[0].back ();
    }
  EXPECT_EQ (positionOf (), position);
  EXPECT_EQ (this->query ("SELECT count (*) FROM host_files ()", this->as (WEB2)), (Rows{ { "1" } }));
}

// A host that shipped through its agent, moved to a loader of its own: once
// the owner gives it its address's writers, what its loader reads again of
// them is a repeat, and its new lines are stored as the host's.
TEST_F (Hosts, AHostMovedFromItsAgentTakesItsWritersAlong)
{
  const std::uint64_t a = 0x2424242424242424ULL, other = 0x2525252525252525ULL;
  store::Declaration d;  // and a writer of the address's that the store has only heard of
  d.declared = store::stampNow ();
  d.every = 300;
  d.writer = "2323232323232323";
  d.last = 2;
  this->Store::append ("10.0.0.7.jsonl", serverLine (a, 1) + serverLine (a, 2) + store::declarationLine (d) + "\n");
  this->Store::append ("10.0.0.8.jsonl", serverLine (other, 1));
  this->loadAll ();
  append (this->web1_, "alertlog.jsonl", serverLine (a, 1) + serverLine (a, 2) + serverLine (a, 3));
  EXPECT_EQ (this->adminValue ("SELECT writers_move ('10.0.0.7', 'web1.hosts.test')"), "2");
  EXPECT_EQ (this->loadAs (WEB1, this->web1_), 0u);
  EXPECT_EQ (this->query ("SELECT writer, sender, alerts, missing FROM writers ORDER BY writer"),
             (Rows{ { "2323232323232323", WEB1, "0", "2" }, { "2424242424242424", WEB1, "3", "0" },
                    { "2525252525252525", "10.0.0.8", "1", "0" } }));
  EXPECT_EQ (this->query ("SELECT writer, sender FROM writer_declarations"), (Rows{ { "2323232323232323", WEB1 } }));
  EXPECT_EQ (this->query ("SELECT sender FROM hosts"), (Rows{ { WEB1 } }));
  EXPECT_EQ (this->value ("SELECT count (*) FROM conflicts"), "0");
}

// A host's log deleted: a rotated file removed before its loader read it
// leaves its writer's seqs missing in the gaps view, as that host's; the log
// removed and made anew under its name loads from its start, each line once.
TEST_F (Hosts, AHostsDeletedLogShowsWhatItTookAlong)
{
  const std::uint64_t a = 0x2626262626262626ULL, b = 0x2727272727272727ULL;
  // A file is known by its inode, which a new file may take again, and its
  // first bytes: a new log's first line is written later than the old one's.
  const auto later = [] (std::string line, const char *ms) {
    const std::size_t at = line.find (".123Z");
    return at == std::string::npos ? line : line.replace (at + 1, 3, ms);
  };
  append (this->web1_, "alertlog.jsonl", serverLine (a, 1) + serverLine (a, 2));
  EXPECT_EQ (this->loadAs (WEB1, this->web1_), 0u);
  std::filesystem::rename (this->web1_.path ("alertlog.jsonl"), this->web1_.path ("alertlog.jsonl.1"));
  append (this->web1_, "alertlog.jsonl.1", serverLine (a, 3) + serverLine (a, 4));  // never read: deleted
  std::filesystem::remove (this->web1_.path ("alertlog.jsonl.1"));
  append (this->web1_, "alertlog.jsonl", later (serverLine (a, 5), "500") + serverLine (b, 1));
  EXPECT_EQ (this->loadAs (WEB1, this->web1_), 0u);
  std::filesystem::remove (this->web1_.path ("alertlog.jsonl"));
  append (this->web1_, "alertlog.jsonl", later (serverLine (b, 2), "900"));
  EXPECT_EQ (this->loadAs (WEB1, this->web1_), 0u);
  EXPECT_EQ (this->query ("SELECT writer, first_missing, last_missing, sender FROM writer_gaps"),
             (Rows{ { "2626262626262626", "3", "4", WEB1 } }));
  EXPECT_EQ (this->query ("SELECT writer, count (*), count (DISTINCT seq) FROM alerts GROUP BY writer ORDER BY writer"),
             (Rows{ { "2626262626262626", "3", "3" }, { "2727272727272727", "2", "2" } }));
}

// A host loading straight in looks at its files while the store is away: a
// writer's last lines in a rotated file deleted before they were stored
// show as that host's gap, as they would through its agent.
TEST_F (Hosts, LinesRotatedAwayWhileTheStoreWasAwayShowAsTheHostsGap)
{
  const std::uint64_t a = 0x3131313131313131ULL, b = 0x3232323232323232ULL;
  append (this->web1_, "alertlog.jsonl", serverLine (a, 1));
  LoaderProcess loader (this->as (WEB1), "", this->logs_.path ("away.err"),
                        { "--log", this->web1_.path ("alertlog.jsonl") });
  ASSERT_TRUE (becomes ([&] { return this->value ("SELECT count(*) FROM alerts"); }, "1"));
  this->cluster ("stop");
  append (this->web1_, "alertlog.jsonl", serverLine (a, 2) + serverLine (a, 3) + serverLine (a, 4));  // a's last
  std::this_thread::sleep_for (2500ms);  // the loader fails and looks again, once a second
  std::filesystem::rename (this->web1_.path ("alertlog.jsonl"), this->web1_.path ("alertlog.jsonl.1"));
  std::filesystem::remove (this->web1_.path ("alertlog.jsonl.1"));
  std::string first = serverLine (b, 1);
  first.replace (first.find (".123Z") + 1, 3, "900");  // a new file: its first line is another's
  append (this->web1_, "alertlog.jsonl", first);
  this->cluster ("restart");
  EXPECT_TRUE (becomes ([&] { return this->value ("SELECT string_agg (writer || ' ' || first_missing || '-' || "
                                                  "last_missing || ' ' || sender, ',') FROM writer_gaps"); },
                        "3131313131313131 2-4 " + std::string (WEB1)))
    << slurp (this->logs_.path ("away.err"));
  EXPECT_EQ (this->value ("SELECT count(*) FROM alerts"), "2");
  EXPECT_EQ (this->query ("SELECT writer, last_seq FROM writer_declarations ORDER BY 1"),
             (Rows{ { "3131313131313131", "4" }, { "3232323232323232", "1" } }));
}

// A host's loader declares at its start and each --every, not at each
// batch: the lines it commits say the rest.
TEST_F (Hosts, AHostsLoaderDeclaresAtItsStartAndEachPeriod)
{
  const std::uint64_t a = 0x3737373737373737ULL;
  append (this->web1_, "alertlog.jsonl", serverLine (a, 1));
  LoaderProcess loader (this->as (WEB1), "", this->logs_.path ("every.err"),
                        { "--every", "10", "--log", this->web1_.path ("alertlog.jsonl") });
  const auto declared = [&] { return this->value ("SELECT last_seq || ' ' || received FROM writer_declarations"); };
  ASSERT_TRUE (waitUntil ([&] { return declared () != "(none)"; }, 30s, 50ms));
  const std::string first = declared ();
  EXPECT_EQ (first.substr (0, 2), "1 ");
  for (std::uint64_t s = 2; s <= 4; ++s)
    {
      append (this->web1_, "alertlog.jsonl", serverLine (a, s));
      ASSERT_TRUE (becomes ([&] { return this->value ("SELECT count(*) FROM alerts"); }, std::to_string (s)));
    }
  EXPECT_EQ (declared (), first) << "declared again before its period";
  EXPECT_TRUE (waitUntil ([&] { return declared ().substr (0, 2) == "4 "; }, 20s, 100ms)) << declared ();
}

// What a host's loader declares goes in as the host's, whatever it names: a
// declaration of another host's writer is kept apart with its line.
TEST_F (Hosts, WhatAHostsLoaderDeclaresIsItsOwn)
{
  const std::uint64_t a = 0x3535353535353535ULL;
  append (this->web1_, "alertlog.jsonl", serverLine (a, 1));
  this->loadAs (WEB1, this->web1_);
  store::Declaration d;
  d.declared = store::stampNow ();
  d.every = 300;
  d.writer = "3535353535353535";
  d.last = 7;
  store::PgStore web2 (this->as (WEB2), store::PgStore::AsHost{ 300s });
  web2.declare ({ d });
  d.writer = "3636363636363636";
  web2.declare ({ d });
  EXPECT_EQ (this->query ("SELECT writer, reason, sender, line FROM conflicts"),
             (Rows{ { "3535353535353535", "a declaration of another sender's writer", WEB2,
                      store::declarationLine ([&] { store::Declaration o = d; o.writer = "3535353535353535"; return o; } ()) } }));
  EXPECT_EQ (this->query ("SELECT writer, sender, last_seq FROM writer_declarations"),
             (Rows{ { "3636363636363636", WEB2, "7" } }));
  EXPECT_EQ (this->query ("SELECT sender FROM hosts ORDER BY 1"), (Rows{ { WEB1 }, { WEB2 } }));
}

// Two loaders of one host take turns, each line once; a host that holds its
// lock holds up only its own loading.
TEST_F (Hosts, AHostsLoadersTakeTurnsAndAHostHoldsUpOnlyItself)
{
  std::string lines;
  for (std::uint64_t seq = 1; seq <= 20000; ++seq)
    lines += serverLine (0x2424242424242424ULL, seq);
  append (this->web1_, "alertlog.jsonl", lines);
  {
    const std::vector<std::string> args = { "--batch", "300", "--log", this->web1_.path ("alertlog.jsonl") };
    LoaderProcess one (this->as (WEB1), "", this->logs_.path ("one"), args),
      two (this->as (WEB1), "", this->logs_.path ("two"), args);
    EXPECT_TRUE (becomes ([&] { return this->adminValue ("SELECT position FROM loader_files"); },
                          std::to_string (lines.size ())))
      << slurp (this->logs_.path ("one")) << slurp (this->logs_.path ("two"));
  }
  EXPECT_EQ (this->query ("SELECT count (*), count (DISTINCT seq), min (seq), max (seq) FROM alerts"),
             (Rows{ { "20000", "20000", "1", "20000" } }));
  EXPECT_EQ (this->value ("SELECT count (*) FROM alert_conflicts"), "0");
  EXPECT_EQ (this->query ("SELECT * FROM writer_gaps"), Rows ());

  // web1 holds its lock; web2 loads on, web1's next line waits for it.
  const store::UniqueConnection holder (PQconnectdb (this->as (WEB1).c_str ()));
  ASSERT_EQ (PQresultStatus (store::UniqueResult (PQexec (holder.get (), "BEGIN; SELECT host_begin ()")).get ()),
             PGRES_TUPLES_OK)
    << PQerrorMessage (holder.get ());
  append (this->web1_, "alertlog.jsonl", serverLine (0x2424242424242424ULL, 20001));
  append (this->web2_, "alertlog.jsonl", serverLine (0x2525252525252525ULL, 1));
  LoaderProcess one (this->as (WEB1), "", this->logs_.path ("one"), { "--log", this->web1_.path ("alertlog.jsonl") });
  LoaderProcess two (this->as (WEB2), "", this->logs_.path ("two"), { "--log", this->web2_.path ("alertlog.jsonl") });
  EXPECT_TRUE (becomes ([&] { return this->value ("SELECT count (*) FROM alerts WHERE sender = '" + std::string (WEB2) + "'"); },
                        "1"));
  std::this_thread::sleep_for (500ms);
  EXPECT_EQ (this->value ("SELECT max (seq) FROM alerts WHERE sender = '" + std::string (WEB1) + "'"), "20000");
  store::UniqueResult (PQexec (holder.get (), "COMMIT"));
  EXPECT_TRUE (becomes ([&] { return this->value ("SELECT max (seq) FROM alerts WHERE sender = '" + std::string (WEB1) + "'"); },
                        "20001"));
}

// pgbouncer lets in a login role that is a host (through a group of hosts
// too), and nobody else: no other login, no host that may not log in.
TEST_F (Hosts, PgbouncerTakesOnlyTheStoresHostsForHosts)
{
  ASSERT_EQ (this->query ("CREATE ROLE \"site.hosts\" NOLOGIN IN ROLE alert_host;"
                          "CREATE ROLE \"web3.hosts.test\" LOGIN IN ROLE \"site.hosts\";"
                          "CREATE ROLE \"web4.hosts.test\" NOLOGIN IN ROLE alert_host;"
                          "CREATE ROLE \"stranger\" LOGIN",
                          this->admin_),
             Rows ());
  const struct
  {
    const char *role;
    bool host;
  } roles[] = {
    { WEB1, true }, { "web3.hosts.test", true }, { "web4.hosts.test", false }, { "stranger", false },
    { "loader", false }, { "reader", false }, { "alert_host", false }, { "no.such.host", false },
  };
  for (const auto &r : roles)
    EXPECT_EQ (this->query (std::string ("SELECT usename, passwd IS NULL FROM bouncer_host ('") + r.role + "')", this->admin_),
               r.host ? (Rows{ { r.role, "t" } }) : Rows ())
      << r.role;
}

// What a host's loader passes over is named as that host's, since when it
// was first passed over for that reason, and goes once the file loads; the
// collector's own are no host's.
TEST_F (Hosts, WhatAHostsLoaderPassesOverIsItsOwnUntilItLoads)
{
  const auto problem = [this] (const char *host, const char *name, const char *why) {
    return this->query (std::string ("SELECT pg_sleep (0.01), host_problem ('") + name + "', '" + why + "')", this->as (host));
  };
  const auto notLoaded = [this] {
    return this->query ("SELECT name, reason, coalesce (host, '(none)'), since FROM files_not_loaded ORDER BY host, name");
  };
  ASSERT_EQ (this->query ("INSERT INTO loader_problems (name, reason) VALUES ('10.0.0.9.jsonl', 'a FIFO')", this->admin_), Rows ());
  problem (WEB1, "alertlog.jsonl.3", "cannot be read");
  problem (WEB2, "alertlog.jsonl.3", "a FIFO");
  const Rows first = notLoaded ();
  ASSERT_EQ (first.size (), 3u);
  problem (WEB1, "alertlog.jsonl.3", "cannot be read");  // said again: since stands
  EXPECT_EQ (notLoaded (), first);
  problem (WEB1, "alertlog.jsonl.3", "a FIFO");
  Rows later = notLoaded ();
  ASSERT_EQ (later.size (), 3u);
  EXPECT_EQ ((std::vector<std::string>{ later[0][0], later[0][1], later[0][2] }),
             (std::vector<std::string>{ "alertlog.jsonl.3", "a FIFO", WEB1 }));
  EXPECT_GT (later[0][3], first[0][3]);
  EXPECT_EQ (later[1], first[1]);
  problem (WEB1, "alertlog.jsonl.3", "");
  EXPECT_EQ (this->query ("SELECT name, host FROM files_not_loaded ORDER BY host"),
             (Rows{ { "alertlog.jsonl.3", WEB2 }, { "10.0.0.9.jsonl", "" } }));
  EXPECT_EQ (this->value ("SELECT count (*) FROM files_not_loaded WHERE host IS NULL"), "1");
  EXPECT_EQ (this->query ("SELECT name, reason FROM host_problems ()", this->as (WEB2)),
             (Rows{ { "alertlog.jsonl.3", "a FIFO" } }));
}

// A host's commit may carry several pieces of one file: it goes on from
// where the file's record says, to the furthest piece; a piece from
// elsewhere means another loader of the host was first.
TEST_F (Hosts, AHostsCommitGoesOnFromWhereItsFileWas)
{
  const auto commit = [this] (const std::string &pieces) {
    return this->query ("BEGIN; SELECT host_begin (); INSERT INTO positions_in SELECT host_file (1, 2, '\\x61', 'alertlog.jsonl'), "
                        "p, 'alertlog.jsonl', s FROM (VALUES " + pieces + ") AS v (s, p); SELECT host_commit ('300 s'); COMMIT",
                        this->as (WEB1));
  };
  const auto position = [this] { return this->adminValue ("SELECT position FROM loader_files"); };
  EXPECT_EQ (commit ("(0, 100), (100, 200)"), Rows ());
  EXPECT_EQ (position (), "200");
  EXPECT_EQ (commit ("(300, 400), (200, 300)"), Rows ());
  EXPECT_EQ (position (), "400");
  const Rows refused = commit ("(250, 500)");
  ASSERT_FALSE (refused.empty ());
  EXPECT_NE (refused[0].back ().find ("another loader of web1.hosts.test loaded its files meanwhile"), std::string::npos)
    << refused[0].back ();
  EXPECT_EQ (position (), "400");
}
