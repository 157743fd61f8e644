// The runner's parts taken as they are, without spawning tolm-host: what
// its options mean, what a run's counts print and exit with.
#include "HandlerReasons.h"
#include "Options.h"
#include "Summary.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace
{
  using namespace runner;

  // Calls the option parser, the usage text, the tally and the summary writer directly in the test
  // process. The option tests go through parse(), which builds an argv and hands back the result,
  // options and error together; the summary tests fill a Tally or Run by hand and compare the
  // printed text or exit status. The tests walk the COUNTERS and STATUS_BITS tables where they
  // can, so an entry added there is tested without a change here.
  struct Parsed
  {
    bool ok;
    Options options;
    std::string error;
  };

  // Takes the words by value because argv points into their characters: the program name must go
  // in before the pointers are taken, since an insert may move the strings.
  Parsed
  parse (std::vector<std::string> words)
  {
    words.insert (words.begin (), "tolm-host");
    std::vector<char *> argv;
    for (std::string &w : words)
      argv.push_back (&w[0]);
    // The closing null that main's argv has is not counted: { "-t", "0" } gives a count of 3 and
    // four pointers.
    argv.push_back (nullptr);
    Parsed p{ false, Options (), "" };
    p.ok = parseOptions (static_cast<int> (words.size ()), argv.data (), p.options, p.error);
    return p;
  }

  TEST (RunnerOptions, EachOptionSetsWhatItSays)
  {
    const Parsed p = parse ({ "-q", "in.jsonl", "-f", "x.conf", "-s", "Other", "-t", "3", "-A", "sta", "-a" });
    ASSERT_TRUE (p.ok) << p.error;
    EXPECT_EQ (p.options.input, "in.jsonl");
    EXPECT_EQ (p.options.config, "x.conf");
    EXPECT_EQ (p.options.service, "Other");
    EXPECT_EQ (p.options.threads, 3u);
    EXPECT_EQ (p.options.apartment, Options::STA);
    EXPECT_TRUE (p.options.routeAll);
    EXPECT_TRUE (p.options.quiet);
    // The bounds themselves are taken.
    for (const char *n : { "1", "1024" })
      {
        const Parsed bound = parse ({ "-t", n });
        EXPECT_TRUE (bound.ok) << n << ": " << bound.error;
        EXPECT_EQ (bound.options.threads, std::stoul (n));
      }
  }

  TEST (RunnerOptions, ABadOneIsNamed)
  {
    const struct
    {
      std::vector<std::string> words;
      const char *error;  ///< empty: the usage was asked for
    } rows[] = {
      { { "-t", "0" }, "-t takes a number of threads from 1 to 1024, not \"0\"" },
      { { "-t", " 2" }, "-t takes a number of threads from 1 to 1024, not \" 2\"" },
      { { "-A", "both" }, "-A takes none, mta or sta, not \"both\"" },
      { { "-f" }, "-f needs a value" },
      { { "-x" }, "unknown option -x" },
      // A long option is named as written, not as the letter ACE gives for it.
      { { "--t=4" }, "unknown option --t" },
      { { "-q", "--f=x" }, "unknown option --f" },
      { { "--f" }, "unknown option --f" },
      { { "-qx" }, "unknown option -x" },
      { { "-t", "1025" }, "-t takes a number of threads from 1 to 1024, not \"1025\"" },
      { { "a", "b" }, "one input at most, not 2 (\"b\")" },
      { { "--help=x" }, "--help takes no value, not \"x\"" },
      { { "--help" }, "" },
    };
    for (const auto &row : rows)
      {
        const Parsed p = parse (row.words);
        EXPECT_FALSE (p.ok) << row.words[0];
        EXPECT_EQ (p.error, row.error) << row.words[0];
      }
  }

  // Every bit of the exit status is in the usage, once, and no line is wider than the rest of it.
  TEST (RunnerOptions, TheUsageSaysEachExitBit)
  {
    const std::string text = usage ();
    for (const StatusBit &b : STATUS_BITS)
      {
        const std::string said = std::to_string (b.bit) + " (" + b.meaning + ")";
        // The usage may wrap a meaning over two lines, so newlines become spaces before the
        // search.
        std::string flat = text;
        for (char &c : flat)
          c = c == '\n' ? ' ' : c;
        EXPECT_NE (flat.find (said), std::string::npos) << said;
      }
    // Here to - from is a line's width without its newline; text after the last newline is not
    // measured.
    for (std::size_t from = 0, to; (to = text.find ('\n', from)) != std::string::npos; from = to + 1)
      EXPECT_LE (to - from, 104u) << text.substr (from, to - from);
  }

  /// A tally with each counter a value of its own.
  Tally
  distinct (unsigned long long base)
  {
    Tally t;
    unsigned long long n = base;
    // Counters get base + 1, base + 2 and so on, so one that add() mixed up with another would
    // show.
    for (const Counter &c : COUNTERS)
      t.*c.count = ++n;
    t.why["LogAlert failed rc=80004005"] = base;
    t.firstLossy = base;
    return t;
  }

  TEST (RunnerTally, AddingTakesEveryCounter)
  {
    Tally sum = distinct (10);
    sum.add (distinct (100));
    // The two sides run in step with distinct(): the first counter must be 11 + 101 = 112, the
    // second 12 + 102 = 114. A counter left out of add() would stay at 11.
    unsigned long long a = 10, b = 100;
    for (const Counter &c : COUNTERS)
      EXPECT_EQ (sum.*c.count, ++a + ++b) << c.label;
    EXPECT_EQ (sum.why["LogAlert failed rc=80004005"], 110u);
    EXPECT_EQ (sum.firstLossy, 10u) << "the first line with a lossy text is the smaller";
    // A fresh Tally has seen no lossy line, and its starting value must not win as the smaller
    // one.
    Tally none;
    none.add (sum);
    EXPECT_EQ (none.firstLossy, 10u);
  }

  std::string
  summaryOf (const Run &run)
  {
    const std::unique_ptr<std::FILE, int (*) (std::FILE *)> f (std::tmpfile (), &std::fclose);
    EXPECT_TRUE (writeSummary (f.get (), run));
    // The same stream is read back, so it has to return to its start after the writing.
    std::rewind (f.get ());
    std::string text;
    for (int c; (c = std::fgetc (f.get ())) != EOF;)
      text += static_cast<char> (c);
    return text;
  }

  TEST (RunnerSummary, PrintsEachCountWithTheHandlersReasonsAfterTheUndelivered)
  {
    runner::Run run;
    run.sum.delivered = 7;
    run.sum.undelivered = 2;
    run.sum.why["LogAlert failed rc=80004005"] = 2;
    run.sum.refused = 1;
    run.sum.lossy = 3;
    // The rate takes in delivered and undelivered alerts but not the refused one: (7 + 2) / 0.5 =
    // 18.
    run.elapsed = 0.5;
    EXPECT_EQ (summaryOf (run), "delivered:   7\n"
                                "undelivered: 2\n"
                                "  LogAlert failed rc=80004005: 2\n"
                                "refused:     1\n"
                                "not routed:  0\n"
                                "suspended:   0\n"
                                "bad lines:   0\n"
                                "texts with '?': 3\n"
                                "elapsed:     0.500 s\n"
                                "alerts/s:    18\n");
  }

  TEST (RunnerSummary, AFullDeviceIsNotWritten)
  {
    // A stream buffers so short a text, and the device's error appears when the buffer is written
    // out. A null stream is not closed, as unique_ptr calls no deleter for it.
    const std::unique_ptr<std::FILE, int (*) (std::FILE *)> full (std::fopen ("/dev/full", "w"), &std::fclose);
    if (!full)
      GTEST_SKIP () << "no /dev/full";
    EXPECT_FALSE (writeSummary (full.get (), runner::Run ()));
  }

  TEST (RunnerSummary, TheExitStatusIsTheBitsOfWhatItSays)
  {
    const struct
    {
      unsigned long long Tally::*count;
      bool written, setupFailed;
      int status;
      bool stopped = false;
    } rows[] = {
      { &Tally::delivered, true, false, 0 },
      { &Tally::refused, true, false, 0 },
      { &Tally::notRouted, true, false, 0 },
      { &Tally::lossy, true, false, 0 },
      { &Tally::bad, true, false, BAD_LINES },
      { &Tally::undelivered, true, false, UNDELIVERED },
      { &Tally::suspended, true, false, SUSPENDED },
      { &Tally::undelivered, false, false, UNDELIVERED | OUTPUT_ERROR },
      { &Tally::bad, true, true, BAD_LINES | SETUP_ERROR },
      { &Tally::delivered, true, false, STOPPED, true },
      { &Tally::undelivered, true, false, UNDELIVERED | STOPPED, true },
    };
    for (const auto &row : rows)
      {
        Tally t;
        t.*row.count = 1;
        EXPECT_EQ (exitStatus (t, row.written, row.setupFailed, row.stopped), row.status) << row.status;
      }
    EXPECT_EQ (exitStatus (Tally (), true, false), 0);
  }

  // Why the handler did not deliver: its ACE line without ACE's prefix.
  TEST (RunnerHandlerReasons, ALogLineSaysWhatFollowsItsPriority)
  {
    const struct
    {
      const char *line, *says;
    } rows[] = {
      { "(4242|140)[Sun Jan 03 2027 03:45:53.123456] [LM_ERROR]  COMEventHandler: no sink\n", "COMEventHandler: no sink" },
      { "[LM_DEBUG]x\r\n", "x" },
      { "no priority [LM]\n", "no priority [LM]" },
      { "  indented\n\n", "indented" },
      { "[LM_ERROR] ", "" },
    };
    for (const auto &row : rows)
      EXPECT_EQ (runner::whatItSays (row.line), row.says) << row.line;
  }
}
