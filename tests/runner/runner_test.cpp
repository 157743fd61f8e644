// The host runner end to end, as a user runs it: the module loaded by ACE from
// the shipped svc.conf, alerts delivered to the real alert log server.
#include "TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
  /// The shipped directive up to its quoted arguments.
  const char HANDLER_DIRECTIVE[] = "dynamic COMEventHandler Service_Object * COMEventHandler:_make_COMEventHandler() ";

  // What one run left behind, as run() gathers it: the exit status and the text of both output
  // streams. Tests compare these and the alert log, since the runner is a separate process whose
  // state they cannot inspect.
  struct Result
  {
    // The exit code, or -1 when the process did not exit normally. The tests read it as bits: 1
    // for a setup error, 2 for bad lines, 4 for undelivered alerts, 8 for output that could not be
    // written, 16 for a handler left suspended and 32 for a stop by signal. Several can come
    // together, as 2 + 4 = 6.
    int status;
    std::string out, err;
  };

  // Reads the file as bytes, so that carriage returns and NULs survive for tests that look for
  // them. A file that cannot be opened gives an empty string and no error, which means that a
  // missing err.txt looks the same as a silent run.
  std::string
  slurp (const std::string &path)
  {
    std::ifstream in (path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf ();
    return s.str ();
  }

  /// The runner's arguments by name, quoted for the shell; by default the
  /// shipped svc.conf, quiet.
  class Args
  {
  public:
    // Each setter returns the object, so that calls chain on a temporary. config and input replace
    // the earlier value, while threads, apartment and routeAll append to the options, so calling
    // one of those twice passes the option twice.
    Args &config (const std::string &file) { this->config_ = file; return *this; }
    Args &threads (int n) { this->extra_ += " -t " + std::to_string (n); return *this; }
    Args &apartment (const std::string &kind) { this->extra_ += " -A " + kind; return *this; }
    Args &routeAll () { this->extra_ += " -a"; return *this; }
    Args &input (const std::string &file) { this->input_ = file; return *this; }
    Args &standardInput () { this->input_ = "-"; return *this; }

    std::string
    str () const
    {
      // Args ().threads (4).input ("in.jsonl") gives -q -f '<SVC_CONF>' -t 4 'in.jsonl'. With no
      // input set the operand is left out entirely rather than passed as an empty word. The single
      // quotes protect spaces, but a name that itself holds a single quote would end the quoting
      // early.
      return "-q -f '" + this->config_ + "'" + this->extra_ + (this->input_.empty () ? "" : " '" + this->input_ + "'");
    }

  private:
    // The path is that of the shipped configuration, compiled in as a macro. A test that writes
    // its own file has to name it through config ().
    std::string config_ = SVC_CONF, extra_, input_;
  };

  /// How a run is set up, beyond its arguments.
  struct Launch
  {
    bool registered = true;
    std::string acp = "65001";
    std::string registry = COMSTANDIN_REGISTRY_FILE;
    std::string out = "out.txt";
    std::string log = "alerts.jsonl";    ///< ALERTLOG_FILE, from the test's folder
    unsigned long fileSizeLimit = 0;      ///< sh's ulimit -f (512-byte blocks), SIGXFSZ ignored; 0: none
    std::string before;                   ///< shell words before the runner's command ("timeout 30")

    // These work on a copy and leave the original alone, so a test can start from a shared or
    // constant Launch and chain changes, as setup.summaryTo (row.out) does in the exit status
    // test.
    Launch unregistered () const { Launch s = *this; s.registered = false; return s; }
    Launch codePage (std::string cp) const { Launch s = *this; s.acp = std::move (cp); return s; }
    Launch registryFile (std::string file) const { Launch s = *this; s.registry = std::move (file); return s; }
    Launch summaryTo (std::string file) const { Launch s = *this; s.out = std::move (file); return s; }
    Launch logTo (std::string file) const { Launch s = *this; s.log = std::move (file); return s; }
    Launch filesUpTo (unsigned long blocks) const { Launch s = *this; s.fileSizeLimit = blocks; return s; }
    Launch after (std::string words) const { Launch s = *this; s.before = std::move (words); return s; }
  };

  // Builds a shell command line, runs it in a folder of the test's own and reads back what it
  // wrote. GoogleTest makes a new fixture object for each test, so tests share no files, but runs
  // inside one test do: the log gathers lines across them, which is why loops over rows remove
  // alerts.jsonl first.
  class Runner : public ::testing::Test
  {
  protected:
    std::string path (const std::string &name) const { return this->dir_.path (name); }

    std::string
    write (const std::string &name, const std::string &content) const
    {
      // The stream is a temporary, destroyed at the end of this statement, so the content is
      // flushed and the file closed before the runner is started on it. An existing file of that
      // name is replaced. The returned path includes the test's folder and can be used from any
      // working directory.
      std::ofstream (this->path (name), std::ios::binary) << content;
      return this->path (name);
    }

    /// The runner's command line for @a args, in the test's folder.
    std::string
    command (const Args &args, const Launch &setup = Launch ()) const
    {
      return this->command (args.str (), setup);
    }

    // Args does not convert from a string, so the two overloads of run () stay apart: a chained
    // Args comes here, and a literal such as "-A both" goes to the overload that takes raw words.
    // The latter gets no -q and no -f unless the test spells them out.
    Result
    run (const Args &args, const Launch &setup = Launch ()) const
    {
      return this->run (args.str (), setup);
    }

    // Puts the whole command together without redirections. run () adds the usual ones; tests that
    // need other descriptors, a pipe or a process of their own append theirs to this string. Since
    // the command starts with cd, relative names in arguments and redirections fall in the test's
    // folder.
    std::string
    command (const std::string &args, const Launch &setup = Launch ()) const
    {
      // An ignored signal stays ignored across exec, so the runner inherits the trap. A write past
      // the limit then fails with EFBIG, which the alert log can report, where the default action
      // of SIGXFSZ would kill the process.
      const std::string limit = setup.fileSizeLimit == 0 ? std::string ()
        : "trap '' XFSZ; ulimit -f " + std::to_string (setup.fileSizeLimit) + "; ";
      // setup.before stands ahead of env, so it can be a prefix such as "timeout 30" or "exec", or
      // a complete command if it ends in a semicolon, like "ulimit -v 1048576;". Without
      // registered, COMSTANDIN_REGISTRY is not set here at all, which differs from setting it to
      // an empty string, a case the registry test covers separately.
      return "cd '" + this->dir_.path () + "' && " + limit + setup.before + " env -u LD_LIBRARY_PATH COMSTANDIN_ACP=" + setup.acp
        + " ALERTLOG_FILE='" + setup.log + "' "
        + (setup.registered ? "COMSTANDIN_REGISTRY='" + setup.registry + "' " : std::string ())
        + "'" TOLM_HOST "' " + args;
    }

    // Runs the command to its end and collects the result. Standard input is /dev/null, so an
    // input of "-" reads as empty here; tests that feed standard input build their own command.
    Result
    run (const std::string &args, const Launch &setup = Launch ()) const
    {
      const std::string command = this->command (args, setup) + " >" + setup.out + " 2>err.txt </dev/null";
      const int raw = std::system (command.c_str ());
      // The files read are out.txt and err.txt whatever setup.out names. After summaryTo
      // ("/dev/full") the out member therefore holds nothing, or the summary of an earlier run in
      // the same test, and should not be checked.
      return { WIFEXITED (raw) ? WEXITSTATUS (raw) : -1, slurp (this->path ("out.txt")), slurp (this->path ("err.txt")) };
    }

    // The log's records keyed by firstText, which alert () makes unique for each id. A missing log
    // gives an empty map, which is how tests show that nothing was delivered. Logs with repeated
    // ids or torn lines need read_log () or a plain loop instead.
    std::map<std::string, nlohmann::json>
    alert_log (const std::string &name = "alerts.jsonl") const
    {
      std::map<std::string, nlohmann::json> by_id;
      std::ifstream in (this->path (name));
      for (std::string line; std::getline (in, line);)
        {
          // Parsing throws on a line that is not JSON, which fails the test. That also catches
          // foreign text in the log, such as a summary written to the wrong descriptor.
          nlohmann::json j = nlohmann::json::parse (line);
          const std::string id = j["firstText"];
          // A map would hide a second delivery by overwriting the first, so the duplicate is
          // reported before the assignment. The test goes on after the failure, with the later
          // record kept.
          EXPECT_EQ (by_id.count (id), 0u) << id << " logged twice";
          by_id[id] = j;
        }
      return by_id;
    }

    TempDir dir_{ "runner_test" };
  };

  // One input line whose values follow from the id, so that a test can work out what the log must
  // hold. alert (2) has shortValue 2, longValue -2 and a list of two texts; alert (3) has
  // shortValue 65535, longValue -3 and an empty list. Odd ids thus exercise the largest value the
  // field takes.
  std::string
  alert (int id)
  {
    nlohmann::json a = {
      { "shortValue", id % 2 ? 65535 : id },
      { "longValue", -id },
      { "firstText", "id-" + std::to_string (id) },
      { "secondText", "caf\xC3\xA9" },
      { "thirdText", "line\nbreak" },
      { "textList", id % 3 ? nlohmann::json::array ({ "first", "second" }) : nlohmann::json::array () },
    };
    // dump () writes the newline inside thirdText as an escape, so the record stays on one line of
    // the input, and the newline added here is its only real one.
    return a.dump () + "\n";
  }
}

TEST_F (Runner, DeliversEveryAcceptedAlertOnceAndReportsBadLines)
{
  // The expected counts follow from the mix built here: 600 good alerts, 8 messages of other types
  // and 12 malformed lines. The variable line tracks the position in the file, so that each bad
  // line can be looked up by number in stderr.
  std::string input;
  int line = 0;
  std::vector<int> bad_lines;
  // Past the runner's first batch of 256 lines, so that numbering across batches shows.
  for (int id = 0; id < 600; ++id)
    {
      input += alert (id);
      ++line;
      // True for the ids 7, 157, 307 and 457. Two well-formed messages that are no alerts follow
      // each of them, which gives the 8 expected under "not routed".
      if (id % 150 == 7)
        {
          input += "{\"type\":513}\n{\"type\":1}\n";
          line += 2;
        }
      // True for the ids 9, 189, 369 and 549, with three bad lines after each: no JSON, a number
      // given as a string, and a type that comes with a text. After id 9 the count stands at 12,
      // ten alerts and two other messages, so the first bad lines are 13, 14 and 15.
      if (id % 180 == 9)
        {
          input += "not json\n{\"shortValue\":\"1\",\"longValue\":1,\"firstText\":\"\",\"secondText\":\"\","
                   "\"thirdText\":\"\",\"textList\":[]}\n{\"type\":513,\"firstText\":\"x\"}\n";
          bad_lines.insert (bad_lines.end (), { line + 1, line + 2, line + 3 });
          line += 3;
        }
    }
  input += "\n";  // blank lines are no messages
  // Four host threads handle the batches, so the order of the log is open. The checks below look
  // alerts up by id and do not compare positions.
  const Result r = this->run (Args ().threads (4).input (this->write ("in.jsonl", input)));

  // Bad lines alone set the status to 2. The 8 messages that were not routed add nothing to it.
  EXPECT_EQ (r.status, 2) << r.err;
  EXPECT_NE (r.out.find ("delivered:   600\n"), std::string::npos) << r.out;
  EXPECT_NE (r.out.find ("undelivered: 0\n"), std::string::npos) << r.out;
  EXPECT_NE (r.out.find ("refused:     0\n"), std::string::npos) << r.out;
  EXPECT_NE (r.out.find ("not routed:  8\n"), std::string::npos) << r.out;
  EXPECT_NE (r.out.find ("bad lines:   " + std::to_string (bad_lines.size ()) + "\n"), std::string::npos) << r.out;
  for (int n : bad_lines)
    EXPECT_NE (r.err.find ("in.jsonl:" + std::to_string (n) + ": "), std::string::npos) << n << "\n" << r.err;

  const auto log = this->alert_log ();
  ASSERT_EQ (log.size (), 600u);
  for (int id = 0; id < 600; ++id)
    {
      // at () throws for a missing id. With the size already found to be 600, one lookup per id
      // shows that the log holds exactly the ids sent, none lost or replaced.
      const nlohmann::json &a = log.at ("id-" + std::to_string (id));
      EXPECT_EQ (a["shortValue"], id % 2 ? 65535 : id);
      EXPECT_EQ (a["longValue"], -id);
      EXPECT_EQ (a["secondText"], "caf\xC3\xA9");
      EXPECT_EQ (a["thirdText"], "line\nbreak");
      // The log holds a single text for the list: its first entry, or an empty string when the
      // list was empty, as it is for ids divisible by 3.
      EXPECT_EQ (a["listText"], id % 3 ? "first" : "");
    }
}

namespace
{
  /// An alert for the scripted handler: its firstText says what to do.
  std::string
  scripted (const std::string &what)
  {
    return nlohmann::json ({ { "shortValue", 1 }, { "longValue", 1 }, { "firstText", what }, { "secondText", "" },
                             { "thirdText", "" }, { "textList", nlohmann::json::array () } }).dump () + "\n";
  }

  // The service keeps the name COMEventHandler while its factory comes from the
  // ScriptedEventHandler library. The runner is thus driven as usual, with a handler whose answers
  // the test chooses through the alerts' texts.
  const char SCRIPTED_CONF[]
    = "dynamic COMEventHandler Service_Object * ScriptedEventHandler:_make_ScriptedEventHandler() \"\"\n";
}

// Checks how the summary breaks the undelivered count down by reason. The reasons come from what
// the handler said while it had the alert, or from a fixed phrase when it said nothing. The
// apartment rows use the same channel to show which COM apartment a host thread was in.
TEST_F (Runner, AnUndeliveredAlertCountsUnderWhatTheHandlerSaidOfIt)
{
  const std::string conf = this->write ("scripted.conf", SCRIPTED_CONF);
  struct Row
  {
    const char *what;
    std::string input;
    std::string args;
    // Listed in the order in which the summary must print them, indented and with their counts.
    // The comparison is for equality, so an extra reason fails the row as a missing one does.
    std::vector<std::string> reasons;  // the summary's lines under "undelivered:"
  } rows[] = {
    { "a reason, then none", scripted ("say:disk gone") + scripted ("silent") + scripted ("deliver"), "-t 1",
      { "  disk gone: 1\n", "  the handler logged no reason: 1\n" } },
    { "a line ended on Windows", scripted ("say:late\r"), "-t 1", { "  late: 1\n" } },
    { "no apartment", scripted ("apartment"), "-A none", { "  in none: 1\n" } },
    { "the multithreaded one", scripted ("apartment") + scripted ("apartment"), "-t 2 -A mta", { "  in mta: 2\n" } },
    { "a single-threaded one", scripted ("apartment"), "-A sta", { "  in sta: 1\n" } },
  };
  for (const Row &row : rows)
    {
      SCOPED_TRACE (row.what);
      const Result r = this->run ("-q -f '" + conf + "' " + row.args + " '" + this->write ("in.jsonl", row.input) + "'");
      EXPECT_EQ (r.status, 4) << r.err;
      // Cuts the reasons out of the summary: from "undelivered:" onwards, past the end of that
      // line, up to "refused:". For the first row this leaves "  disk gone: 1" and "  the handler
      // logged no reason: 1", each with its newline. If "undelivered:" were absent, substr would
      // throw and fail the test.
      const std::string undelivered = r.out.substr (r.out.find ("undelivered:"));
      std::string listed = undelivered.substr (undelivered.find ('\n') + 1);
      listed = listed.substr (0, listed.find ("refused:"));
      std::string expected;
      for (const std::string &reason : row.reasons)
        expected += reason;
      EXPECT_EQ (listed, expected) << r.out;
    }
}

// Sends the same three alerts from threads in each of two kinds of COM apartment. The real handler
// and server are used, so this covers delivery itself, where the scripted rows above only read the
// apartment's name.
TEST_F (Runner, HostThreadsInAnApartmentDeliverToo)
{
  const std::string input = this->write ("in.jsonl", alert (1) + alert (2) + alert (3));
  for (const char *kind : { "mta", "sta" })
    {
      // The second run would append the same three ids to the first run's log, and alert_log ()
      // would report them as logged twice.
      std::remove (this->path ("alerts.jsonl").c_str ());
      const Result r = this->run (Args ().threads (2).apartment (kind).input (input));
      EXPECT_EQ (r.status, 0) << kind << r.err;
      EXPECT_NE (r.out.find ("delivered:   3\n"), std::string::npos) << kind << r.out;
      EXPECT_EQ (this->alert_log ().size (), 3u) << kind;
    }
  // A value outside the accepted ones is a setup error, with status 1, even though no input is
  // named.
  EXPECT_EQ (this->run ("-A both").status, 1);
}

TEST_F (Runner, TextsReachTheHandlerInTheThreadsCodePage)
{
  // The escapes put real UTF-8 characters into the file, not JSON escapes. They pass from UTF-8 to
  // the ANSI code page on their way to the handler, and the log is UTF-8 again, so a character
  // survives only if the code page has it.
  const std::string input = this->write ("in.jsonl",
    "{\"shortValue\":1,\"longValue\":1,\"firstText\":\"caf\u00e9 \u20ac\",\"secondText\":\"\u4e2d\","
    "\"thirdText\":\"plain\",\"textList\":[]}\n");
  const Result r = this->run (Args ().input (input), Launch ().codePage ("1252"));
  EXPECT_EQ (r.status, 0) << r.err;
  const auto log = this->alert_log ();
  ASSERT_EQ (log.size (), 1u);
  const nlohmann::json &a = log.begin ()->second;
  EXPECT_EQ (a["firstText"], "caf\xC3\xA9 \xE2\x82\xAC");  // Windows-1252 has both
  EXPECT_EQ (a["secondText"], "?");                      // and not this one
  EXPECT_EQ (a["thirdText"], "plain");
}

// Checks the count and the warning for characters that are lost in conversion. What is counted is
// texts, not characters or lines, and a lossy alert is still delivered. The second part spreads
// such lines over several batches to show that the earliest line is named whichever thread
// finishes first.
TEST_F (Runner, TextsTheCodePageLacksAreCountedAndTheFirstLineNamed)
{
  // An alert with exactly two texts that code page 1252 lacks, firstText and the list's entry. The
  // accented secondText is in that page and must not be counted. The id only tells the lines apart
  // once the character before it has become a question mark.
  const auto lossy = [] (const char *id) {
    return std::string ("{\"shortValue\":1,\"longValue\":1,\"firstText\":\"\u4e2d") + id
           + "\",\"secondText\":\"caf\u00e9\",\"thirdText\":\"x\",\"textList\":[\"\u6f22\"]}\n";
  };
  const std::string input
    = this->write ("in.jsonl", alert (1) + lossy ("a") + lossy ("b") + "{\"shortValue\":1,\"firstText\":\"\u4e2d\"}\n");
  struct Row
  {
    const char *codePage;
    const char *summary;
    bool warned;
  } rows[] = {
    { "1252", "texts with '?': 4\n", true },  // two texts on each of lines 2 and 3; the bad line 4 is none
    { "65001", "texts with '?': 0\n", false },
  };
  for (const Row &row : rows)
    {
      SCOPED_TRACE (row.codePage);
      std::remove (this->path ("alerts.jsonl").c_str ());
      const Result r = this->run (Args ().threads (2).input (input), Launch ().codePage (row.codePage));
      EXPECT_EQ (r.status, 2) << r.err;  // the bad line; a lost character is no failure of the run
      EXPECT_NE (r.out.find (row.summary), std::string::npos) << r.out;
      EXPECT_EQ (r.err.find (input + ":2: a text has characters that the ANSI code page 1252 lacks: they became '?' "
                                     "(4 texts in all)\n") != std::string::npos, row.warned) << r.err;
      EXPECT_EQ (this->alert_log ().size (), 3u);
    }
  // Lossy lines in later batches, on this thread or others: the first still named.
  std::string many = alert (1) + lossy ("c");
  for (int id = 3; id <= 1000; ++id)
    many += id % 300 == 0 ? lossy ("d") : alert (id);
  const std::string spread = this->write ("spread.jsonl", many);
  for (const char *threads : { "1", "4" })
    {
      SCOPED_TRACE (threads);
      // The log is not read back here: the three lines made by lossy ("d") share one firstText,
      // which alert_log () would take for repeated deliveries.
      const Result r = this->run (Args ().input (spread).str () + " -t " + threads, Launch ().codePage ("1252"));
      EXPECT_NE (r.err.find (spread + ":2: a text has characters that the ANSI code page 1252 lacks: they became '?' "
                                      "(8 texts in all)\n"), std::string::npos) << r.err;
    }
}

// A bare service: no locale, no COMSTANDIN_ACP. The stand-in takes UTF-8 and
// says so; no text becomes '?'.
TEST_F (Runner, WithNoLocaleTextsKeepEveryCharacter)
{
  const std::string input = this->write ("in.jsonl",
    "{\"shortValue\":1,\"longValue\":1,\"firstText\":\"\u4e2d\u6587\",\"secondText\":\"caf\u00e9\","
    "\"thirdText\":\"\U0001F600\",\"textList\":[\"\u6f22\"]}\n");
  // Nothing of this environment but a sanitizer's options (its suppressions).
  std::string sanitizers;
  // An environment emptied by env -i would drop the sanitizers' settings as well, and a sanitized
  // build could then fail for reasons unrelated to this test. Variables that are not set are left
  // out rather than passed empty.
  for (const char *name : { "ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS" })
    if (const char *value = std::getenv (name))
      sanitizers += std::string (name) + "='" + value + "' ";
  // command () is no use here, because it sets COMSTANDIN_ACP and lets the caller's locale
  // through. env -i removes both, so the code page has to be chosen without either. The
  // configuration and input are named by hand for the same reason.
  const std::string command = "cd '" + this->path ("") + "' && env -i " + sanitizers
    + "ALERTLOG_FILE=alerts.jsonl COMSTANDIN_REGISTRY='" COMSTANDIN_REGISTRY_FILE "' '" TOLM_HOST "' -f '" SVC_CONF
      "' in.jsonl >out.txt 2>err.txt </dev/null";
  const int raw = std::system (command.c_str ());
  const std::string out = slurp (this->path ("out.txt")), err = slurp (this->path ("err.txt"));
  EXPECT_TRUE (WIFEXITED (raw) && WEXITSTATUS (raw) == 0) << err;
  EXPECT_NE (out.find ("texts with '?': 0\n"), std::string::npos) << out;
  // The choice of UTF-8 must be announced, so that a service started without a locale leaves a
  // trace of which code page its texts went through.
  EXPECT_NE (err.find ("comstandin: the locale names no code set: the ANSI code page is 65001 (UTF-8)"), std::string::npos)
    << err;
  const auto log = this->alert_log ();
  ASSERT_EQ (log.size (), 1u);
  const nlohmann::json &a = log.begin ()->second;
  EXPECT_EQ (a["firstText"], "\u4e2d\u6587");
  EXPECT_EQ (a["secondText"], "caf\u00e9");
  EXPECT_EQ (a["thirdText"], "\U0001F600");
  EXPECT_EQ (a["listText"], "\u6f22");
}

TEST_F (Runner, LinesEndedOnWindowsAreReadAsTheirsAndABlankOneIsNoMessage)
{
  std::string crlf = alert (1);
  // Puts the carriage return just before the final newline, at size () - 1, so the alert ends as a
  // Windows editor would end it.
  crlf.insert (crlf.size () - 1, "\r");
  // Type 0 is a type like any other.
  const Result r = this->run (Args ().input (this->write ("in.jsonl", crlf + "\r\n" + "{\"type\":513}\r\n{\"type\":0}\n")));
  EXPECT_EQ (r.status, 0) << r.err;
  EXPECT_NE (r.out.find ("delivered:   1\n"), std::string::npos) << r.out;
  EXPECT_NE (r.out.find ("not routed:  2\n"), std::string::npos) << r.out;
  EXPECT_NE (r.out.find ("bad lines:   0\n"), std::string::npos) << r.out;
}

TEST_F (Runner, RoutingEverythingShowsTheRefusals)
{
  // The same kinds of messages that count as "not routed" by default are handed to the handler
  // under -a and refused there. They move from one count to the other, and a refusal leaves the
  // exit status at 0.
  const std::string input = alert (1) + "{\"type\":513}\n{\"type\":512}\n";
  const Result r = this->run (Args ().routeAll ().input (this->write ("in.jsonl", input)));
  EXPECT_EQ (r.status, 0) << r.err;
  EXPECT_NE (r.out.find ("delivered:   1\n"), std::string::npos) << r.out;
  EXPECT_NE (r.out.find ("refused:     2\n"), std::string::npos) << r.out;
  EXPECT_NE (r.out.find ("not routed:  0\n"), std::string::npos) << r.out;
  EXPECT_NE (r.err.find ("Invalid Message.\n"), std::string::npos) << r.err;
  EXPECT_EQ (this->alert_log ().size (), 1u);
}

TEST_F (Runner, WithoutTheServerAlertsAreUndeliveredAndLogged)
{
  // Standard input is /dev/null in run (), so there is no alert at all. A missing server is
  // noticed only when an alert has to be delivered, and this run ends with 0.
  const Result r = this->run (Args ().standardInput (), Launch ().unregistered ());
  EXPECT_EQ (r.status, 0);
  EXPECT_NE (r.out.find ("delivered:   0\n"), std::string::npos) << r.out;
  std::string input;
  for (int id = 0; id < 600; ++id)  // more than one batch, on several threads
    input += alert (id);
  const Result s = this->run (Args ().threads (4).input (this->write ("in.jsonl", input)), Launch ().unregistered ());
  EXPECT_EQ (s.status, 4) << "undelivered alerts";
  // The text is matched across line ends, from the count to the next heading. It therefore also
  // shows that 600 failures on four threads were merged into one reason line and that no other
  // reason was listed. 80040154 is COM's code for a class that is not registered.
  EXPECT_NE (s.out.find ("undelivered: 600\n  CoCreateInstance failedrc=80040154: 600\nrefused:"), std::string::npos)
    << s.out;
  EXPECT_NE (s.err.find ("CoCreateInstance failedrc=80040154\n"), std::string::npos) << s.err;
}

TEST_F (Runner, AnUnreadableStandardInputIsASetupError)
{
  struct Row
  {
    // Three ways in which standard input exists in the shell but cannot be read: closed, open for
    // writing, and a folder, which opens but fails on the first read. They are appended to command
    // () because run () would put /dev/null in their place.
    const char *redirect;
    const char *message;
  } rows[] = {
    { "<&-", "cannot read standard input: it is closed" },
    { "0>in.txt", "cannot read standard input: it is open for writing only" },
    { "<.", "reading stdin failed: " },
  };
  for (const Row &row : rows)
    {
      SCOPED_TRACE (row.redirect);
      const std::string command = this->command (Args ().standardInput ()) + " >out.txt 2>err.txt " + row.redirect;
      const int raw = std::system (command.c_str ());
      EXPECT_EQ (WIFEXITED (raw) ? WEXITSTATUS (raw) : -1, 1);
      const std::string err = slurp (this->path ("err.txt"));
      EXPECT_NE (err.find ("tolm-host: " + std::string (row.message)), std::string::npos) << err;
    }
}

TEST_F (Runner, AnInputThatFailsPartOfTheWayIsASetupErrorAfterWhatWasRead)
{
  // A terminal whose other side has gone gives its last lines, then EIO.
  const int master = posix_openpt (O_RDWR | O_NOCTTY);
  // A pseudo-terminal has to be granted and unlocked before its slave side can be opened, so the
  // order of these calls matters.
  ASSERT_GE (master, 0);
  ASSERT_EQ (grantpt (master), 0);
  ASSERT_EQ (unlockpt (master), 0);
  const int slave = ::open (ptsname (master), O_RDWR | O_NOCTTY);
  ASSERT_GE (slave, 0);
  const std::string lines = alert (1) + alert (2) + "not json\n";
  // The whole text has to be accepted in one write, as nothing reads the other side yet. Terminal
  // output processing normally turns each newline into a carriage return and newline, so the
  // runner also meets Windows line ends here.
  ASSERT_EQ (::write (slave, lines.data (), lines.size ()), static_cast<ssize_t> (lines.size ()));
  ::close (slave);
  // The test forks by itself because the child needs the master side as descriptor 0. The command
  // therefore carries no redirection of standard input, which would replace it.
  const pid_t pid = fork ();
  if (pid == 0)
    {
      dup2 (master, 0);
      const std::string command = this->command (Args ().standardInput ()) + " >out.txt 2>err.txt";
      execl ("/bin/sh", "sh", "-c", command.c_str (), static_cast<char *> (nullptr));
      // Reached only if exec fails. _exit ends the child without running the test program's exit
      // handlers or flushing its buffered output a second time.
      _exit (127);
    }
  ::close (master);
  int raw = 0;
  waitpid (pid, &raw, 0);
  const std::string out = slurp (this->path ("out.txt")), err = slurp (this->path ("err.txt"));
  // 3 is the setup error's bit together with the bad line's. An input that breaks off must not
  // wipe out what was already known about the lines before it.
  EXPECT_EQ (WIFEXITED (raw) ? WEXITSTATUS (raw) : -1, 1 | 2) << "the bad line's bit kept\n" << err;
  EXPECT_NE (err.find ("tolm-host: reading stdin failed: Input/output error\n"), std::string::npos) << err;
  EXPECT_NE (out.find ("delivered:   2\n"), std::string::npos) << out;
  EXPECT_EQ (this->alert_log ().size (), 2u);
}

// Checks that a configuration may leave the handler suspended: its alerts are counted apart, a
// warning is printed and the status is 16. The message of type 513 is still "not routed" in both
// rows, so suspension affects only what would have been handed over.
TEST_F (Runner, ASuspendedHandlerIsHandedNothingUntilResumed)
{
  // The directives are appended to the shipped configuration, so the handler is loaded exactly as
  // usual before it is suspended. The shipped text has to end in a newline for the added directive
  // to start a line of its own.
  const std::string service = slurp (SVC_CONF);
  const std::string input = this->write ("in.jsonl", alert (1) + alert (2) + "{\"type\":513}\n");
  struct Row
  {
    const char *what;
    std::string directives;
    int status;
    const char *delivered, *suspended;
  } rows[] = {
    { "suspended", "suspend COMEventHandler\n", 16, "delivered:   0\n", "suspended:   2\n" },
    { "suspended and resumed", "suspend COMEventHandler\nresume COMEventHandler\n", 0, "delivered:   2\n",
      "suspended:   0\n" },
  };
  for (const Row &row : rows)
    {
      SCOPED_TRACE (row.what);
      std::remove (this->path ("alerts.jsonl").c_str ());
      const Result r = this->run (Args ().config (this->write ("svc.conf", service + row.directives)).input (input));
      EXPECT_EQ (r.status, row.status) << r.err;
      EXPECT_NE (r.out.find (row.delivered), std::string::npos) << r.out;
      EXPECT_NE (r.out.find (row.suspended), std::string::npos) << r.out;
      EXPECT_NE (r.out.find ("not routed:  1\n"), std::string::npos) << r.out;
      // The warning and the status must agree: present when the handler stays suspended, absent
      // once resume has undone it.
      EXPECT_EQ (r.err.find ("leaves COMEventHandler suspended") != std::string::npos, row.status != 0) << r.err;
      EXPECT_EQ (this->alert_log ().size (), row.status == 0 ? 2u : 0u);
    }
}

// Arguments, input and configuration that must stop the runner before any alert is handled. One
// table covers them since the outcome is the same: status 1, a message that names the culprit, and
// an untouched log.
TEST_F (Runner, BadSetupGivesAMessageAndExitOne)
{
  const std::string input = this->write ("in.jsonl", alert (1));
  // What cannot be opened although it is there and no folder: a socket.
  const int listener = ::socket (AF_UNIX, SOCK_STREAM, 0);
  // Zero initialisation supplies the terminator for sun_path, because copy () does not write one.
  // The size check after it keeps at least one zero byte free behind the path.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = this->path ("sock");
  ASSERT_LT (socket_path.size (), sizeof address.sun_path);
  socket_path.copy (address.sun_path, socket_path.size ());
  // Binding creates the entry in the folder; nobody has to listen. Opening such an entry as a file
  // fails with "No such device or address", which the two rows on sock expect.
  ASSERT_EQ (::bind (listener, reinterpret_cast<sockaddr *> (&address), sizeof address), 0);
  struct Row
  {
    std::string args;
    std::string message;
  } rows[] = {
    { "-t 0 in.jsonl", "tolm-host: -t takes a number of threads from 1 to 1024, not \"0\"\nusage: tolm-host" },
    { "-t 2x in.jsonl", "-t takes a number of threads from 1 to 1024, not \"2x\"" },
    { "-t ' 4' in.jsonl", "-t takes a number of threads from 1 to 1024, not \" 4\"" },
    { "-t 1025 in.jsonl", "-t takes a number of threads from 1 to 1024, not \"1025\"" },
    { "--help=x", "tolm-host: --help takes no value, not \"x\"\nusage: tolm-host" },
    { "--version= in.jsonl", "tolm-host: --version takes no value, not \"\"\n" },
    { "-A both in.jsonl", "tolm-host: -A takes none, mta or sta, not \"both\"\nusage: tolm-host" },
    { "-x", "tolm-host: unknown option -x\nusage: tolm-host" },
    { "--threads 2", "tolm-host: unknown option --threads\n" },
    { "--t=4 in.jsonl", "tolm-host: unknown option --t\n" },
    { "--f=x in.jsonl", "tolm-host: unknown option --f\n" },
    { "-qx in.jsonl", "tolm-host: unknown option -x\n" },
    { "-f /dev/zero in.jsonl", "tolm-host: cannot read /dev/zero: it is longer than 16 MiB; no service configuration is\n" },
    { "in.jsonl -f", "tolm-host: -f needs a value\n" },
    { "in.jsonl other.jsonl", "tolm-host: one input at most, not 2 (\"other.jsonl\")\n" },
    { "-f missing.conf in.jsonl", "cannot read missing.conf: No such file or directory" },
    { "-f . in.jsonl", "cannot read .: is a folder, not a file" },
    { "-f '" SVC_CONF "' missing.jsonl", "cannot read missing.jsonl: No such file or directory" },
    { "-f '" SVC_CONF "' .", "cannot read .: is a folder, not a file" },
    { "-f sock in.jsonl", "tolm-host: cannot read sock: No such device or address\n" },
    { "-f '" SVC_CONF "' sock", "tolm-host: cannot read sock: No such device or address\n" },
    // The check goes on after a stream's braces end.
    { "-f '" + this->write ("after.conf", "dynamic S Stream * NoSuchLib:_make_S() active\n{\n  dynamic M Module * "
                                            "NoSuchLib:_make_M()\n}\ndynamic COMEventHandler Module * "
                                            "COMEventHandler:_make_COMEventHandler() \"\"\n") + "' in.jsonl",
      "after.conf:5: COMEventHandler is declared \"Module *\"" },
    { "-f '" SVC_CONF "' -s Other in.jsonl", "loads no event handler \"Other\"" },
    { "-f '" + this->write ("bad.conf", "dynamic X Service_Object * NoSuchModule:_make_X() \"\"\n") + "' in.jsonl",
      "bad.conf:1: cannot load the library NoSuchModule: " },
    { "-f '" + this->write ("factory.conf", "\ndynamic X Service_Object * COMEventHandler:_make_X() \"\"\n")
        + "' in.jsonl",
      "factory.conf:2: the library COMEventHandler has no factory _make_X" },
    { "-f '" + this->write ("init.conf", "dynamic X Service_Object * COMEventHandler:_make_COMEventHandler() \"!\"\n")
        + "' in.jsonl",
      "init.conf:1: the service X refused its initialisation" },
    // ACE's configurator would call the service object as a module and crash.
    { "-f '" + this->write ("module.conf", "# a typo\ndynamic COMEventHandler Module * COMEventHandler:_make_COMEventHandler() \"\"\n")
        + "' in.jsonl",
      "module.conf:2: COMEventHandler is declared \"Module *\", which only a stream's { } holds; an event handler "
      "such as COMEventHandler is a \"Service_Object *\"" },
    { "-f '" + this->write ("long.conf", "dynamic COMEventHandler Service_Object * COMEventHandler:_make_COMEventHandler() \"x="
                                           + std::string (4093, 'a') + "\"\n") + "' in.jsonl",
      "long.conf:1: the quoted text is 4095 characters long; ACE's service configurator takes at most 4094" },
  };
  for (const Row &row : rows)
    {
      // Relative names such as in.jsonl work because the command changes to the test's folder
      // first. Names from write () carry the folder, and the messages match since they begin at
      // the file's name.
      const Result r = this->run (row.args);
      EXPECT_EQ (r.status, 1) << row.args;
      EXPECT_NE (r.err.find (row.message), std::string::npos) << row.args << "\n" << r.err;
    }
  ::close (listener);
  EXPECT_TRUE (this->alert_log ().empty ());
}

TEST_F (Runner, ADirectiveThatFailsStopsTheRunAndIsNamedByItsLine)
{
  const std::string input = this->write ("in.jsonl", alert (1));
  const std::string handler = HANDLER_DIRECTIVE;
  struct Row
  {
    const char *what;
    std::string config;
    // Begins with the file's name and line. The loop below passes the whole message through path
    // (), which puts the folder in front, as the runner prints the file under the name it was
    // given.
    std::string message;
  } rows[] = {
    // ACE's reader says "syntax error" and counts no failure.
    { "a misspelt directive", handler + "\"\"\nsuspnd COMEventHandler\n",
      "t.conf:2: ACE's service configurator cannot read \"suspnd COMEventHandler\": syntax error\n" },
    { "junk before a directive", "# first\njunk " + handler + "\"\"\n", "t.conf:2: ACE's service configurator cannot read" },
    { "junk after a directive", handler + "\"\" junk\n", "t.conf:1: ACE's service configurator cannot read" },
    { "arguments unquoted", handler + "a=1\n", "t.conf:1: ACE's service configurator cannot read" },
    { "a second load that fails", handler + "\"a=1\"\n" + handler + "\"bad\"\n",
      "t.conf:2: the service COMEventHandler refused its initialisation\n" },
    { "a static line for a loaded service", handler + "\"\"\nstatic COMEventHandler \"a=1\"\n",
      "t.conf:2: the service COMEventHandler, loaded already, refused to be initialised again\n" },
    { "a running handler resumed", handler + "\"\"\nresume COMEventHandler\n",
      "t.conf:2: cannot resume COMEventHandler: it is not suspended\n" },
    { "suspended twice", handler + "\"\"\n\nsuspend COMEventHandler\nsuspend COMEventHandler\n",
      "t.conf:4: cannot suspend COMEventHandler: it is suspended already\n" },
    { "another suspended", handler + "\"\"\nsuspend NoSuch\n",
      "t.conf:2: cannot suspend NoSuch: no service of that name is loaded\n" },
    { "another removed", handler + "\"\"\nremove NoSuch  # gone\n",
      "t.conf:2: cannot remove NoSuch: no service of that name is loaded\n" },
    // Braces and a '#' in a quoted text are text: the next line is a directive of its own.
    { "a brace quoted", handler + "\"a={\"\nsuspend NoSuch\n",
      "t.conf:2: cannot suspend NoSuch: no service of that name is loaded\n" },
    { "a hash quoted", handler + "\"a=#{\" # {\nsuspend NoSuch\n",
      "t.conf:2: cannot suspend NoSuch: no service of that name is loaded\n" },
    // ACE's reader takes a NUL as the file's end: what follows would be dropped unsaid.
    { "a NUL before a directive", handler + "\"\"\n" + std::string (1, '\0') + "suspend COMEventHandler\n",
      "t.conf:2: a NUL byte, where ACE's service configurator would take the file to end\n" },
    { "a NUL after a directive", handler + "\"\" " + std::string (1, '\0') + " junk\n",
      "t.conf:1: a NUL byte, where ACE's service configurator would take the file to end\n" },
    { "a NUL at the start", "\n\n" + std::string (1, '\0') + handler + "\"\"\n",
      "t.conf:3: a NUL byte, where ACE's service configurator would take the file to end\n" },
    // Words whose length the input sets: no recursion as deep as they are long.
    { "a long service name", "\ndynamic " + std::string (30000, 'x') + " Service_Object * COMEventHandler:_make_X() \"\"\n",
      "t.conf:2: ACE's service configurator cannot read \"dynamic xxx" },
    { "a long name suspended", handler + "\"\"\nsuspend " + std::string (1 << 20, 'y') + "\n",
      "t.conf:2: cannot suspend yyy" },
  };
  for (const Row &row : rows)
    {
      SCOPED_TRACE (row.what);
      const Result r = this->run (Args ().config (this->write ("t.conf", row.config)).input (input));
      EXPECT_EQ (r.status, 1) << r.err;
      EXPECT_NE (r.err.find ("tolm-host: " + this->path (row.message)), std::string::npos) << r.err;
      // No summary at all may appear. A run that had gone on with the services loaded so far would
      // have printed one.
      EXPECT_EQ (r.out, "") << "the run went on";
    }
  EXPECT_TRUE (this->alert_log ().empty ());
}

TEST_F (Runner, AFifoIsOpenedOnceAndReadToItsEnd)
{
  // A writer that writes as soon as it is opened: a reader that opened,
  // closed and opened again would lose its lines and wait for ever.
  std::string input;
  for (int id = 0; id < 50; ++id)
    input += alert (id);
  // Both feeds name their file relative to the folder, so the shipped configuration is copied
  // there as well and can be fed to a FIFO in the same way as the input.
  this->write ("in.jsonl", input);
  const std::string svc = this->write ("svc.conf", slurp (SVC_CONF));
  for (const char *name : { "in.fifo", "conf.fifo" })
    for (int round = 0; round < 3; ++round)
      {
        SCOPED_TRACE (name);
        std::remove (this->path ("alerts.jsonl").c_str ());
        // mkfifo fails if the name exists, so the FIFO of the round before has to go first. Each
        // combination is tried three times because the outcome of opening twice would depend on
        // timing.
        std::remove (this->path (name).c_str ());
        ASSERT_EQ (mkfifo (this->path (name).c_str (), 0600), 0);
        const bool in = std::string (name) == "in.fifo";
        const std::string feed = in ? "cat in.jsonl" : "cat svc.conf";
        const Args args = in ? Args ().config (svc).input (name) : Args ().config (name).input ("in.jsonl");
        // Opening a FIFO for writing waits for a reader, so the feed runs in the background, or
        // the runner would not be started. timeout turns an endless wait into status 124, which
        // the check for 0 catches.
        const Result r = this->run (args, Launch ().after ("(" + feed + " >" + name + " &) && timeout 30"));
        EXPECT_EQ (r.status, 0) << r.err;
        EXPECT_EQ (this->alert_log ().size (), 50u);
      }
}

// With descriptor 1 or 2 closed, the next file a process opens takes that number, and output meant
// for the terminal would land in it. The runner has to prevent this, above all for the alert log.
TEST_F (Runner, ClosedStandardDescriptorsTakeNoneOfTheRunsOutput)
{
  const std::string input = this->write ("in.jsonl", alert (1) + alert (2));
  struct Row
  {
    const char *redirect;
    int status;
    const char *err;  // what err.txt holds, where stderr is open
  } rows[] = {
    { ">&- 2>err.txt", 8, "tolm-host: writing the summary failed: Bad file descriptor\n" },
    { ">&- 2>&-", 8, nullptr },
    { ">out.txt 2>&-", 0, nullptr },
  };
  for (const Row &row : rows)
    {
      SCOPED_TRACE (row.redirect);
      std::remove (this->path ("alerts.jsonl").c_str ());
      // Rows that close stderr do not create err.txt, so one left by an earlier row could be
      // mistaken for theirs.
      std::remove (this->path ("err.txt").c_str ());
      const std::string command = this->command (Args ().standardInput ()) + " <in.jsonl " + row.redirect;
      const int raw = std::system (command.c_str ());
      EXPECT_EQ (WIFEXITED (raw) ? WEXITSTATUS (raw) : -1, row.status);
      if (row.err != nullptr)
        {
          EXPECT_NE (slurp (this->path ("err.txt")).find (row.err), std::string::npos) << slurp (this->path ("err.txt"));
        }
      // This does more than count: a summary or message that had gone into the log would not parse
      // as JSON and would fail the test.
      EXPECT_EQ (this->alert_log ().size (), 2u);
    }
  // Help and version that cannot be written say so.
  for (const char *args : { "--help", "--version" })
    {
      // Writes to /dev/full fail with "No space left on device". Help and version are short enough
      // to stay in a buffer, so the failure shows only if the runner also checks its flush.
      const Result r = this->run (args, Launch ().summaryTo ("/dev/full"));
      EXPECT_EQ (r.status, 8) << args;
      EXPECT_NE (r.err.find ("tolm-host: writing to standard output failed: No space left on device\n"),
                 std::string::npos) << args << r.err;
    }
}

TEST_F (Runner, HelpIsTheUsageOnStandardOutputAndExitsZero)
{
  for (const char *args : { "-h", "--help" })
    {
      const Result r = this->run (args);
      EXPECT_EQ (r.status, 0) << args << "\n" << r.err;
      EXPECT_TRUE (r.err.empty ()) << args << "\n" << r.err;
      // A sample of what the help must mention: the environment variables that steer the run, and
      // one of the exit statuses. It is matched piece by piece so that the wording around it can
      // change.
      for (const char *names : { "usage: tolm-host", "ALERTLOG_FILE", "ALERTLOG_SYNC", "COMSTANDIN_REGISTRY",
                                 "COMSTANDIN_ACP", "16 (the handler left suspended)" })
        EXPECT_NE (r.out.find (names), std::string::npos) << args << " does not say " << names << "\n" << r.out;
    }
  const Result v = this->run ("--version");
  EXPECT_EQ (v.status, 0) << v.err;
  // Compared as a whole, so nothing else may be printed along with the version.
  EXPECT_EQ (v.out, "tolm-host (COMEventHandler " COMEH_VERSION ")\n");
  EXPECT_TRUE (this->alert_log ().empty ());
}

// The runner checks a configuration before ACE reads it, and that check must not reject what ACE
// accepts. The first row is the longest legal text: "x=" and 4092 letters make 4094 characters,
// one fewer than the case that is refused elsewhere.
TEST_F (Runner, TheConfigurationCheckRefusesOnlyWhatACEWouldFailOn)
{
  const std::string input = this->write ("in.jsonl", alert (1));
  const std::string handler = HANDLER_DIRECTIVE;
  struct Row
  {
    const char *what;
    std::string config;
    // The last row still ends with 1, because its library does not exist. What matters there is
    // which message is given: the two checks below make sure that the failure is not blamed on the
    // declaration.
    int status;
  } rows[] = {
    { "the longest quoted text ACE takes", handler + "\"x=" + std::string (4092, 'a') + "\"\n", 0 },
    { "a long quote in a comment", "# \"" + std::string (5000, 'q') + "\n" + handler + "\"\"\n", 0 },
    // Legal where ACE reads streams; our check must leave it to ACE.
    { "a module inside a stream's braces",
      "dynamic S Stream * NoSuchLib:_make_S() active\n{\n  dynamic M Module * NoSuchLib:_make_M()\n}\n", 1 },
  };
  for (const Row &row : rows)
    {
      SCOPED_TRACE (row.what);
      const Result r = this->run (Args ().config (this->write ("check.conf", row.config)).input (input));
      EXPECT_EQ (r.status, row.status) << r.err;
      EXPECT_EQ (r.err.find ("quoted text is"), std::string::npos) << r.err;
      EXPECT_EQ (r.err.find ("is declared \"Module *\""), std::string::npos) << r.err;
    }
}

TEST_F (Runner, ABadLineSaysWhatIsWrongWithIt)
{
  // The fields that most numeric rows share, so that a row differs from a valid alert only in the
  // value under test.
  const std::string rest = "\"firstText\":\"a\",\"secondText\":\"b\",\"thirdText\":\"c\",\"textList\":[]";
  struct Row
  {
    std::string line;
    // Matched from the line number to the newline, so a message with anything added at its end
    // fails. The numbers tried sit just outside their ranges: 65536 and -1 for 16 unsigned bits,
    // 2147483648 for 32 signed bits.
    const char *message;
  } rows[] = {
    { "{\"shortValue\":65536,\"longValue\":1," + rest + "}", "\"shortValue\" is not an integer from 0 to 65535" },
    { "{\"shortValue\":-1,\"longValue\":1," + rest + "}", "\"shortValue\" is not an integer from 0 to 65535" },
    { "{\"shortValue\":1,\"longValue\":2147483648," + rest + "}", "\"longValue\" is not a 32-bit integer" },
    { "{\"shortValue\":1,\"longValue\":-1e400," + rest + "}", "not JSON: number overflow parsing '-1e400' in \"longValue\"" },
    { "{\"shortValue\":1,\"longValue\":1,\"firstTxt\":\"a\",\"secondText\":\"b\",\"thirdText\":\"c\",\"textList\":[]}",
      "alert without \"firstText\"" },
    { "{\"shortValue\":1,\"longValue\":1," + rest + ",\"firstTxt\":\"a\"}", "unknown field \"firstTxt\"" },
    { "{\"shortValue\":1,\"longValue\":1,\"firstText\":\"a\",\"secondText\":\"b\",\"thirdText\":\"c\",\"textList\":[1]}",
      "\"textList\" is not an array of strings" },
    { "{\"type\":513,\"firstText\":\"x\"}", "a message other than an alert has nothing but its \"type\"" },
    { "{\"shortValue\":1,\"longValue\":1,\"firstText\":\"a\",\"secondText\":\"b\",\"thirdText\":\"c\",\"textList\":null}",
      "\"textList\" is not an array of strings" },
    { "{\"shortValue\":1,\"longValue\":1,\"firstText\":\"a\",\"secondText\":\"b\",\"thirdText\":\"c\",\"textList\":\"d\"}",
      "\"textList\" is not an array of strings" },
  };
  for (const Row &row : rows)
    {
      SCOPED_TRACE (row.line);
      // Each fault gets a run of its own with a single line. The status is then 2 without other
      // bits, and the line number is 1 throughout.
      const Result r = this->run (Args ().input (this->write ("in.jsonl", row.line + "\n")));
      EXPECT_EQ (r.status, 2);
      EXPECT_NE (r.err.find ("in.jsonl:1: " + std::string (row.message) + "\n"), std::string::npos) << r.err;
      EXPECT_NE (r.out.find ("bad lines:   1\n"), std::string::npos) << r.out;
    }
  EXPECT_TRUE (this->alert_log ().empty ());
}

TEST_F (Runner, ExitStatusSaysWhatWentWrongAndTheSummaryIsNeverLostQuietly)
{
  const std::string good = this->write ("good.jsonl", alert (1) + alert (2));
  // One good alert and one bad line, so that without the server both faults occur in a single run:
  // 2 for the line and 4 for the alert that found no server.
  const std::string bad = this->write ("bad.jsonl", alert (3) + "{\"shortValue\":1e400}\n");
  struct Row
  {
    const char *what;
    std::string input;
    bool registered;
    const char *out;
    // The sum of the bits for what happened. Losing the summary adds 8 to whatever the run itself
    // produced, so a bad line with the summary lost gives 10.
    int status;
    const char *message;
  } rows[] = {
    { "all delivered", good, true, "out.txt", 0, "" },
    { "a bad line", bad, true, "out.txt", 2, "bad.jsonl:2: not JSON: number overflow parsing '1e400' in \"shortValue\"" },
    { "undelivered", good, false, "out.txt", 4, "CoCreateInstance failedrc=80040154" },
    { "both", bad, false, "out.txt", 6, "bad.jsonl:2: not JSON" },
    { "summary to a full device", good, true, "/dev/full", 8, "writing the summary failed: No space left on device" },
    { "a bad line and the summary lost", bad, true, "/dev/full", 10, "writing the summary failed: No space left on device" },
  };
  for (const Row &row : rows)
    {
      SCOPED_TRACE (row.what);
      const Launch setup = row.registered ? Launch () : Launch ().unregistered ();
      const Result r = this->run (Args ().input (row.input), setup.summaryTo (row.out));
      EXPECT_EQ (r.status, row.status);
      // The empty message of the first row is found in any text, so that row checks the status
      // alone.
      EXPECT_NE (r.err.find (row.message), std::string::npos) << r.err;
    }
}

TEST_F (Runner, ARegistryWrittenOnWindowsStillNamesTheServer)
{
  const std::string registry = slurp (COMSTANDIN_REGISTRY_FILE);
  std::string crlf;
  // Turns every newline of the working registry into a carriage return and newline. If the
  // carriage return were taken as part of the server's path, the library could not be loaded and
  // the alert would stay undelivered.
  for (char c : registry)
    crlf += c == '\n' ? std::string ("\r\n") : std::string (1, c);
  const std::string file = this->write ("crlf.reg", crlf);
  const Result r = this->run (Args ().input (this->write ("in.jsonl", alert (1))), Launch ().registryFile (file));
  EXPECT_EQ (r.status, 0) << r.err;
  EXPECT_EQ (this->alert_log ().size (), 1u);
}

TEST_F (Runner, TheRegistryIsReadAsWrittenAndItsFaultsAreNamed)
{
  // The build's registry: "{CLSID} /path/to/libAlertLog.so".
  std::string entry = slurp (COMSTANDIN_REGISTRY_FILE);
  // Drops the line end, so that the entry can be split and written again with other line ends or
  // comments around it.
  entry.erase (entry.find_last_not_of ("\r\n") + 1);
  // Splits at the first space: the CLSID holds none, and what follows is taken whole as the
  // server's path. This expects the build's registry to consist of a single entry.
  const std::string clsid = entry.substr (0, entry.find (' ')), server = entry.substr (entry.find (' ') + 1);
  // Gives the real server a name inside the test's folder. An entry can then name it without a
  // folder, which works only if the name is looked up beside the registry.
  std::filesystem::create_symlink (server, this->path ("AlertLog.so"));
  std::filesystem::create_directory (this->path ("folder.reg"));
  const std::string input = this->write ("in.jsonl", alert (1));
  struct Row
  {
    const char *what;
    // The relative names resolve against the test's folder, since the command changes to it before
    // the runner starts. In numbered.reg the comments and the blank line count too, so the faulty
    // entry is number 4, and the valid one after it still has to work.
    std::string registry;  // COMSTANDIN_REGISTRY, as the host sets it
    std::string content;   // written there, unless empty
    bool delivered;
    std::string says;      // on stderr
  } rows[] = {
    { "named without a folder, the server beside it", "here.reg", clsid + " AlertLog.so\n", true, "" },
    { "comments, blank lines and a bad line, numbered", "numbered.reg",
      "# class  server\n\n   # indented\nnot an entry\n" + clsid + " AlertLog.so\n", true,
      "comstandin: numbered.reg:4: not \"{CLSID} path\"" },
    { "a CLSID without its server", "short.reg", clsid + "\n", false,
      "comstandin: short.reg:1: not \"{CLSID} path\"" },
    { "the chosen one missing", "missing.reg", "", false, "comstandin: cannot read the registry missing.reg" },
    { "the chosen one a folder", "folder.reg", "", false,
      "comstandin: cannot read the registry folder.reg: it is a folder; no class is registered\n" },
    { "empty: none chosen, and none beside the stand-in here", "", "", false,
      "comstandin: no registry at /" },
  };
  for (const Row &row : rows)
    {
      SCOPED_TRACE (row.what);
      // Rows without content must find the path as it is: missing.reg absent, folder.reg a folder.
      // For the last row there is no file name to write to.
      if (!row.content.empty ())
        this->write (row.registry, row.content);
      std::remove (this->path ("alerts.jsonl").c_str ());
      const Result r = this->run (Args ().input (input), Launch ().registryFile (row.registry));
      EXPECT_EQ (r.status, row.delivered ? 0 : 4) << r.err;
      EXPECT_EQ (this->alert_log ().size (), row.delivered ? 1u : 0u);
      EXPECT_NE (r.err.find (row.says), std::string::npos) << r.err;
      // Only the fault named, once: comments, blank lines and an empty name are none.
      size_t said = 0;
      for (size_t at = r.err.find ("comstandin: "); at != std::string::npos; at = r.err.find ("comstandin: ", at + 1))
        ++said;
      // The rfind with position 0 asks whether the expected text starts with the prefix. If so,
      // exactly one complaint may appear; a row that expects none also fails on a needless one.
      EXPECT_EQ (said, row.says.rfind ("comstandin: ", 0) == 0 ? 1u : 0u) << r.err;
    }
}

namespace
{
  /// Whole lines of @a path, and the ids of the alerts they hold.
  struct LogLines
  {
    int whole = 0, torn = 0;
    std::map<std::string, int> ids;
  };

  // Reads a log that may be damaged, where alert_log () would throw. A last line without its
  // newline is read as well, so a fragment at the end of the file counts as torn. Repeated ids are
  // counted rather than reported.
  LogLines
  read_log (const std::string &path)
  {
    LogLines l;
    std::ifstream in (path, std::ios::binary);
    for (std::string line; std::getline (in, line);)
      {
        // The last argument turns exceptions off; a line that does not parse comes back as a
        // discarded value.
        const nlohmann::json j = nlohmann::json::parse (line, nullptr, false);
        if (j.is_discarded ())
          ++l.torn;
        else
          {
            ++l.whole;
            ++l.ids[j["firstText"].get<std::string> ()];
          }
      }
    return l;
  }

  /// The count after @a label in the summary ("undelivered:"), or -1.
  long
  summary_count (const std::string &out, const std::string &label)
  {
    // The newline in front of the label keeps "delivered:" from matching inside "undelivered:",
    // and the one added here lets the first line match too. The number starts at + 1 + label.size
    // (), and stol skips the spaces before it.
    const std::string text = "\n" + out;  // every label starts a line
    const std::string::size_type at = text.find ("\n" + label);
    return at == std::string::npos ? -1 : std::stol (text.substr (at + 1 + label.size ()));
  }
}

// The server is reached but cannot store the alert, and that failure has to come back through the
// handler to the summary. The first three rows fail from the first write on; the last fails after
// some alerts were stored, so its split is not known in advance and only the sum is fixed.
TEST_F (Runner, AnAlertTheLogDidNotTakeIsUndeliveredWithItsReason)
{
  std::string input;
  for (int id = 0; id < 100; ++id)
    input += alert (id);
  const std::string in = this->write ("in.jsonl", input);
  std::filesystem::create_directory (this->path ("folder"));
  struct Row
  {
    const char *what;
    // A limit of 16 blocks is 16 * 512 = 8192 bytes for each file the runner writes, which
    // includes out.txt and err.txt as well as the log.
    Launch launch;
    const char *server;  // what the server says on stderr
    bool some;           // some alerts fit before the fault
  } rows[] = {
    { "a full device", Launch ().logTo ("/dev/full"), "cannot write /dev/full: No space left on device", false },
    { "a folder", Launch ().logTo ("folder"), "cannot write folder: Is a directory", false },
    { "a missing folder", Launch ().logTo ("missing/alerts.jsonl"),
      "cannot write missing/alerts.jsonl: No such file or directory", false },
    // A disk that fills as the run goes: the write that crosses the limit is cut short.
    { "a file that reaches its size limit", Launch ().logTo ("limited.jsonl").filesUpTo (16),
      "cannot write limited.jsonl: File too large", true },
  };
  for (const Row &row : rows)
    {
      SCOPED_TRACE (row.what);
      const Result r = this->run (Args ().threads (2).input (in), row.launch);
      EXPECT_EQ (r.status, 4) << r.err;
      const long delivered = summary_count (r.out, "delivered:"), undelivered = summary_count (r.out, "undelivered:");
      EXPECT_EQ (delivered + undelivered, 100) << r.out;
      EXPECT_EQ (delivered > 0, row.some) << r.out;
      // Every undelivered alert must be listed under this one reason, so its count has to equal
      // the total taken from the summary.
      EXPECT_NE (r.out.find ("\n  LogAlert failed rc=80004005: " + std::to_string (undelivered) + "\n"), std::string::npos)
        << r.out;
      EXPECT_NE (r.err.find ("alertlog: " + std::string (row.server)), std::string::npos) << r.err;
      // What was not written is said once more at exit, not lost quietly.
      EXPECT_NE (r.err.find ("alertlog: " + std::to_string (undelivered) + " line(s) never written to "), std::string::npos)
        << r.err;
      if (row.some)
        {
          // Every delivered alert is whole in the log, once; at most the cut line is torn.
          const LogLines log = read_log (this->path ("limited.jsonl"));
          // The summary and the log have to agree: an alert reported as delivered is complete in
          // the file, and one reported as undelivered is not there in whole. The number of
          // distinct ids shows that none of them was written twice.
          EXPECT_EQ (log.whole, delivered);
          EXPECT_EQ (log.ids.size (), static_cast<size_t> (delivered));
          EXPECT_LE (log.torn, 1);
        }
    }
}

// Two runs share one log. The first is stopped in the middle of a line by the size limit; the
// second has no limit and has to start on a fresh line, or its first record would be joined to the
// fragment and lost with it.
TEST_F (Runner, AFragmentThatAFullDiskLeftIsEndedByTheNextWriterAndIsOneInvalidLine)
{
  std::string first, second;
  for (int id = 0; id < 100; ++id)
    first += alert (id), second += alert (100 + id);
  // The write that crosses the limit is cut part of the way through a line,
  // and the newline that would end it does not fit either.
  const Result full = this->run (Args ().input (this->write ("first.jsonl", first)),
                                 Launch ().logTo ("alerts.jsonl").filesUpTo (16));
  ASSERT_EQ (full.status, 4) << full.err;
  const std::string cut = slurp (this->path ("alerts.jsonl"));
  ASSERT_FALSE (cut.empty ());
  // The rest of the test means something only if the limit really cut a line, so this is asserted
  // before the second run.
  ASSERT_NE (cut.back (), '\n') << "no fragment to look at";
  const Result next = this->run (Args ().input (this->write ("second.jsonl", second)));
  EXPECT_EQ (next.status, 0) << next.err;
  const std::string log = slurp (this->path ("alerts.jsonl"));
  EXPECT_EQ (log.substr (0, cut.size ()), cut);
  EXPECT_EQ (log.at (cut.size ()), '\n') << "the fragment ended before anything else";
  const LogLines lines = read_log (this->path ("alerts.jsonl"));
  EXPECT_EQ (lines.torn, 1);
  // The first run's delivered alerts and all 100 of the second. A newline in the wrong place would
  // change either this sum or the single torn line.
  EXPECT_EQ (lines.whole, summary_count (full.out, "delivered:") + 100);
  for (int id = 100; id < 200; ++id)
    EXPECT_EQ (lines.ids.count ("id-" + std::to_string (id)), 1u) << id;
}

TEST_F (Runner, ALogFolderRemovedMidRunMakesTheRestUndeliveredUntilItIsBack)
{
  // Three batches of the runner's size (256 lines), each sent on its own once
  // the one before has ended: before the folder goes, while it is gone, after
  // it is back.
  const int batch = 256;
  for (int part = 0; part < 3; ++part)
    {
      std::string lines;
      for (int id = part * batch; id < (part + 1) * batch; ++id)
        lines += alert (id);
      this->write ("part" + std::to_string (part) + ".jsonl", lines);
    }
  // The shell keeps descriptor 3 open on the FIFO, so the runner sees no end of input between the
  // parts. It removes the folder only once 256 lines are logged, and restores it only once 256
  // failures are reported. wait_for polls 600 times at 0.05 s, about 30 s, and set -e ends the
  // script if it gives up. The runner is in the background, so its exit status goes through a
  // file.
  const std::string script =
    "set -e; mkdir logs; mkfifo in; "
    "(" + this->command (Args ().threads (1).input ("in"), Launch ().logTo ("logs/alerts.jsonl"))
    + " >out.txt 2>err.txt && echo 0 >status || echo $? >status) & exec 3>in; "
    "wait_for () { for i in $(seq 1 600); do eval \"$1\" && return 0; sleep 0.05; done; return 1; }; "
    "cat part0.jsonl >&3; wait_for '[ $(wc -l <logs/alerts.jsonl) -ge 256 ]'; rm -r logs; "
    "cat part1.jsonl >&3; wait_for '[ $(grep -c \"LogAlert failed\" err.txt) -ge 256 ]'; mkdir logs; "
    "cat part2.jsonl >&3; exec 3>&-; wait";
  // The script is passed to sh inside single quotes but holds some of its own, from command ()
  // among others. Each is replaced by '\'', which closes the quoting, adds a literal quote and
  // opens it again.
  ASSERT_EQ (std::system (("cd '" + this->dir_.path () + "' && sh -c '" + std::regex_replace (script, std::regex ("'"), "'\\''") + "'").c_str ()), 0);
  const std::string out = slurp (this->path ("out.txt"));
  EXPECT_EQ (slurp (this->path ("status")), "4\n") << out;
  // Only the middle part was refused. The server keeps the lines it could not write, but the
  // runner has already been told of the failure and does not revise its count.
  EXPECT_EQ (summary_count (out, "undelivered:"), batch) << out;
  EXPECT_EQ (summary_count (out, "delivered:"), 2 * batch) << out;
  // The folder's first log went with it; the new one holds what waited, then
  // the last batch: each alert once. The waiting ones count as undelivered
  // although the log holds them in the end.
  const LogLines log = read_log (this->path ("logs/alerts.jsonl"));
  // 256 lines that waited and 256 of the last part. The first part is not among them, as its file
  // was removed with the folder.
  EXPECT_EQ (log.whole, 2 * batch);
  EXPECT_EQ (log.torn, 0);
  for (int id = batch; id < 3 * batch; ++id)
    EXPECT_EQ (log.ids.count ("id-" + std::to_string (id)) ? log.ids.at ("id-" + std::to_string (id)) : 0, 1) << id;
}

// Two runners with four threads each append to the same log at once. Lines of more than 4200 bytes
// make it likely that writes overlap, and a line written in pieces would show up as invalid JSON.
TEST_F (Runner, LongLinesFromTwoHostProcessesStayWhole)
{
  std::string input;
  for (int i = 0; i < 3000; ++i)
    {
      nlohmann::json a = nlohmann::json::parse (alert (i));
      a["secondText"] = std::string (4200, 's');
      input += a.dump () + "\n";
    }
  const std::string in = this->write ("long.jsonl", input);
  // The parentheses give each runner a subshell, which keeps the cd of one from affecting the
  // other and lets the whole sequence be put in the background.
  const std::string one = "(" + this->command (Args ().threads (4).input (in)) + " >/dev/null)";
  const std::string both = one + " & " + one + " & wait";
  ASSERT_EQ (std::system (both.c_str ()), 0);
  std::ifstream log (this->path ("alerts.jsonl"));
  int lines = 0, invalid = 0;
  // Both processes send the same 3000 ids, so lines are counted instead of looked up. A split or
  // merged line would upset the total of 6000 or the number of invalid ones.
  for (std::string line; std::getline (log, line); ++lines)
    invalid += nlohmann::json::parse (line, nullptr, false).is_discarded ();
  EXPECT_EQ (lines, 6000);
  EXPECT_EQ (invalid, 0);
}

// A signal must end the run in good order: alerts already taken are finished, the log holds whole
// lines, and the summary matches it. The rows cover a stop during work and one while the runner is
// blocked waiting for input.
TEST_F (Runner, AStopFinishesTheMessagesInHandAndSaysWhatWasDone)
{
  // Long texts, so that a stop comes while lines are being written.
  std::string input;
  for (int id = 0; id < 400; ++id)
    {
      // 400 texts of 256 KiB come to 100 MiB, enough for the signal to arrive well before the end
      // of the input.
      nlohmann::json a = { { "shortValue", 1 }, { "longValue", id }, { "firstText", "id-" + std::to_string (id) },
                           { "secondText", std::string (256 * 1024, 'x') }, { "thirdText", "c" },
                           { "textList", nlohmann::json::array () } };
      input += a.dump () + "\n";
    }
  this->write ("in.jsonl", input);
  struct Row
  {
    int signal;
    const char *name;
    bool fromAFifoThatStaysOpen;  ///< the runner waits in a read when the stop comes
  } rows[] = {
    { SIGTERM, "SIGTERM", false },
    { SIGINT, "SIGINT", false },
    { SIGTERM, "SIGTERM", true },
  };
  for (const Row &row : rows)
    {
      SCOPED_TRACE (std::string (row.name) + (row.fromAFifoThatStaysOpen ? " from a FIFO" : ""));
      std::remove (this->path ("alerts.jsonl").c_str ());
      std::remove (this->path ("in.fifo").c_str ());
      const std::string from = row.fromAFifoThatStaysOpen ? "in.fifo" : "in.jsonl";
      if (row.fromAFifoThatStaysOpen)
        {
          ASSERT_EQ (mkfifo (this->path ("in.fifo").c_str (), 0600), 0);
        }
      // With exec the shell is replaced by env and env by the runner, so the pid from fork () is
      // the runner's own. Otherwise the signal would reach the shell and the runner would carry
      // on.
      const std::string command = this->command (Args ().threads (4).input (from), Launch ().after ("exec"))
                                  + " >out.txt 2>err.txt </dev/null";
      const pid_t pid = fork ();
      if (pid == 0)
        {
          execl ("/bin/sh", "sh", "-c", command.c_str (), static_cast<char *> (nullptr));
          _exit (127);
        }
      int fifo = -1;
      if (row.fromAFifoThatStaysOpen)
        {
          // Waits until the runner has opened the FIFO for reading. It stays open past the end of
          // the runner, so that the runner cannot have stopped because its input ended.
          fifo = ::open (this->path ("in.fifo").c_str (), O_WRONLY);
          ASSERT_GE (fifo, 0);
          const std::string some = alert (1) + alert (2);
          ASSERT_EQ (::write (fifo, some.data (), some.size ()), static_cast<ssize_t> (some.size ()));
        }
      // Under way: the log has its first lines, or the runner waits for more of the FIFO's.
      struct stat st{};
      // Polls for up to 3000 * 10 ms = 30 s until the log has content. If that does not happen,
      // st_size is still 0 and the assertion below fails.
      for (int i = 0; i < 3000 && !row.fromAFifoThatStaysOpen
                      && (::stat (this->path ("alerts.jsonl").c_str (), &st) != 0 || st.st_size == 0);
           ++i)
        ::usleep (10 * 1000);
      if (row.fromAFifoThatStaysOpen)
        ::usleep (300 * 1000);
      else
        ASSERT_GT (st.st_size, 0);
      ::kill (pid, row.signal);
      int raw = 0;
      pid_t ended = 0;
      // waitpid returns 0 while the child is still running, so this waits for at most 6000 * 10 ms
      // = 60 s. A runner that ignores the signal is then killed and reaped, which leaves no
      // process behind for the next row.
      for (int i = 0; i < 6000 && (ended = waitpid (pid, &raw, WNOHANG)) == 0; ++i)
        ::usleep (10 * 1000);
      if (ended == 0)
        {
          ::kill (pid, SIGKILL);
          waitpid (pid, &raw, 0);
          ADD_FAILURE () << "the stopped runner did not end";
        }
      if (fifo >= 0)
        ::close (fifo);
      const std::string out = slurp (this->path ("out.txt")), err = slurp (this->path ("err.txt"));
      EXPECT_EQ (WIFEXITED (raw) ? WEXITSTATUS (raw) : -1, 32) << err;
      EXPECT_NE (err.find (std::string ("tolm-host: stopped by ") + row.name + " with "), std::string::npos) << err;
      // Every line whole, and the summary says each.
      size_t lines = 0;
      // A last line without a newline is read too, so a record cut off by the stop is seen as
      // torn. The number of lines is then compared with the summary's count.
      std::ifstream log (this->path ("alerts.jsonl"));
      for (std::string line; std::getline (log, line); ++lines)
        EXPECT_TRUE (nlohmann::json::accept (line)) << "line " << lines + 1 << " torn, " << line.size () << " bytes";
      EXPECT_NE (out.find ("delivered:   " + std::to_string (lines) + "\n"), std::string::npos) << out;
      EXPECT_NE (out.find ("undelivered: 0\n"), std::string::npos) << out;
      // For the FIFO the number of lines read is known exactly. For the file it depends on timing,
      // so it is only required to be below the full 400.
      if (row.fromAFifoThatStaysOpen)
        EXPECT_NE (err.find (" with 2 lines of in.fifo read"), std::string::npos) << err;
      else
        EXPECT_LT (lines, 400u) << "stopped only at the input's end";
    }
}

// Writing to a pipe without a reader raises SIGPIPE, which by default kills the process before it
// can say anything. The runner has to get the error from the write itself and report it with
// status 8.
TEST_F (Runner, AStandardOutputWhoseReaderWentAwayIsAFailedWrite)
{
  this->write ("in.jsonl", alert (1));
  const struct
  {
    std::string args;
    const char *message;
  } rows[] = {
    { Args ().input ("in.jsonl").str (), "tolm-host: writing the summary failed: Broken pipe\n" },
    { "--version", "tolm-host: writing to standard output failed: Broken pipe\n" },
    { "--help", "tolm-host: writing to standard output failed: Broken pipe\n" },
  };
  for (const auto &row : rows)
    {
      SCOPED_TRACE (row.args);
      int ends[2];
      ASSERT_EQ (::pipe (ends), 0);
      ::close (ends[0]);  // gone before the runner starts
      const std::string command = this->command (row.args) + " 2>err.txt </dev/null";
      // The child needs the pipe as its standard output, which run () would redirect to a file.
      // The signal's disposition is reset too, since an ignored SIGPIPE would be inherited across
      // exec and the test would pass without the runner doing its part.
      const pid_t pid = fork ();
      if (pid == 0)
        {
          ::signal (SIGPIPE, SIG_DFL);  // as a shell leaves it
          dup2 (ends[1], 1);
          execl ("/bin/sh", "sh", "-c", command.c_str (), static_cast<char *> (nullptr));
          _exit (127);
        }
      ::close (ends[1]);
      int raw = 0;
      waitpid (pid, &raw, 0);
      const std::string err = slurp (this->path ("err.txt"));
      EXPECT_EQ (WIFEXITED (raw) ? WEXITSTATUS (raw) : -1, 8) << err;
      EXPECT_NE (err.find (row.message), std::string::npos) << err;
    }
  // Help and version deliver nothing, so the one alert comes from the first row. It was logged
  // although its summary could not be written.
  EXPECT_EQ (this->alert_log ().size (), 1u);
}

#if !defined (__SANITIZE_ADDRESS__) && !defined (__SANITIZE_THREAD__)  // they reserve more than the limit
TEST_F (Runner, ThreadsTheSystemRefusesAreASetupErrorSayingHowManyCouldBeMade)
{
  this->write ("in.jsonl", alert (1));
  // 1 GiB of address space holds the program and some of its 8 MiB stacks, not 1024.
  const Result r = this->run (Args ().threads (1024).input ("in.jsonl"), Launch ().after ("ulimit -v 1048576;"));
  // A run with fewer threads than asked for is not accepted as a substitute: the runner stops
  // before it reads any input, which the empty output and log confirm.
  EXPECT_EQ (r.status, 1) << r.err;
  // How many threads fit depends on the system, so any number that does not start with 0 is
  // allowed. At least one must have been made, which shows that the limit left room for the
  // program itself.
  EXPECT_TRUE (std::regex_search (r.err, std::regex ("tolm-host: -t 1024: only [1-9][0-9]* host threads could be made "
                                                     "\\(Resource temporarily unavailable\\); ask for fewer\n")))
    << r.err;
  EXPECT_EQ (r.out, "");
  EXPECT_TRUE (this->alert_log ().empty ());
}
#endif
