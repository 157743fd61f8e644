// The reader's check of what a collector received: its counts and its exit
// status, for each way the collected files can differ from the hosts' logs.
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace
{
  // One log line with its newline. The text is no part of an alert's identity: alert ("a", 1) and
  // alert ("a", 1, "y") are both a/1 to the tool but differ as lines, which is how the rows make
  // altered repeats.
  std::string
  alert (const std::string &writer, unsigned long seq, const std::string &text = "x")
  {
    return "{\"writer\":\"" + writer + "\",\"seq\":" + std::to_string (seq) + ",\"firstText\":\"" + text + "\"}\n";
  }

  // Lines for the seqs from..to, both ends included; nothing when from is above to.
  std::string
  alerts (const std::string &writer, unsigned long from, unsigned long to)
  {
    std::string all;
    for (unsigned long seq = from; seq <= to; ++seq)
      all += alert (writer, seq);
    return all;
  }
}

// Each row writes a local and a collected file, runs the real program on them through the shell,
// and checks its exit status and parts of its output. After the rows come command lines that must
// be refused as bad usage.
TEST (JsonlCompare, CountsWhatAReaderWouldSeeAndFailsOnEachFault)
{
  // Five alerts from two writers: a/1 to a/3 and b/1 to b/2. Leaving out a/2 gives one gap, since
  // seqs 1 to 3 span three numbers and two were seen; leaving out a/3 gives none, since the span
  // then ends at 2.
  const std::string both = alerts ("a", 1, 3) + alerts ("b", 1, 2);
  struct Row
  {
    const char *what;
    // The options go into the command as they stand; local and collected are the contents of the
    // files, not their names.
    std::string options, local, collected;
    int status;
    // Each of these must occur somewhere in the standard output, in whatever order.
    std::vector<std::string> says;
  } rows[] = {
    { "all arrived", "", both, both, 0, { "alerts: 5 from 2 writers; missing: 0; gaps: 0; writers with gaps: 0;" } },
    { "one lost", "", both, alert ("a", 1) + alert ("a", 3) + alerts ("b", 1, 2), 1,
      { "missing: 1;", "writer a: 1 of seqs 1 to 3 missing" } },
    // A writer's last lines leave no gap until it writes again: missing tells.
    { "a writer's last one lost", "", both, alerts ("a", 1, 2) + alerts ("b", 1, 2), 1, { "missing: 1; gaps: 0;" } },
    { "one lost in the middle of each of two writers", "", both, alert ("a", 1) + alert ("a", 3) + alert ("b", 2), 1,
      { "missing: 2; gaps: 2; writers with gaps: 2;" } },
    { "a writer from seq 0, none lost", "", alerts ("z", 0, 2), alerts ("z", 0, 2), 0, { "gaps: 0;" } },
    { "a writer from seq 0, one lost", "", alerts ("z", 0, 2), alert ("z", 0) + alert ("z", 2), 1,
      { "writer z: 1 of seqs 0 to 2 missing", "gaps: 1;" } },
    { "a repeat", "", both, both + alert ("b", 2), 1, { "duplicates: 1 (allowed 0)" } },
    { "a repeat allowed", "--duplicates 1", both, both + alert ("b", 2), 0, { "duplicates: 1 (allowed 1)" } },
    { "an altered repeat after the true copy", "--duplicates 1", both, both + alert ("a", 1, "y"), 1,
      { "altered repeats: 1 (allowed 0)", "altered repeat: " } },
    { "an altered repeat allowed", "--duplicates 1 --altered 1", both, both + alert ("a", 1, "y"), 0,
      { "altered repeats: 1 (allowed 1)" } },
    // What a reader keeping first copies sees is the altered one: not sent.
    { "an altered copy before the true one", "--duplicates 1 --altered 1", both, alert ("a", 1, "y") + both, 1,
      { "not sent: 1;", "altered repeats: 0" } },
    { "fewer than expected", "--expect 6", both, both, 1, { "expected 6 alerts, collected 5" } },
    { "more than expected", "--expect 4", both, both, 1, { "expected 4 alerts, collected 5" } },
    { "as many as expected", "--expect 5", both, both, 0, { "alerts: 5 " } },
    { "a line that is no alert", "", both, both + "{\"writer\":\"a\",\"seq\":4,\"firstText\":\"cut\n", 1,
      { "invalid: 1;", "not an alert line: " } },
    { "a negative seq is no alert", "", both, both + "{\"writer\":\"a\",\"seq\":-1,\"firstText\":\"x\"}\n", 1,
      { "invalid: 1;" } },
    { "nor a fractional one", "", both, both + "{\"writer\":\"a\",\"seq\":2.5,\"firstText\":\"x\"}\n", 1,
      { "invalid: 1;" } },
    { "empty lines on both sides", "", "\n" + both + "\n", both + "\n\n", 0, { "local lines: 5 (5 distinct); collected lines: 5;" } },
    { "another writer's lines, counted apart", "--local-writers", both, both + alert ("c", 1) + alert ("c", 3), 0,
      { "from 2 writers", "gaps: 0;", "other writers' lines: 2" } },
    { "another writer's gap, counted without the option", "", both, both + alert ("c", 1) + alert ("c", 3), 1,
      { "writer c: 1 of seqs 1 to 3 missing", "not sent: 2;" } },
  };
  // One folder serves all the rows, and its last files serve the usage checks below.
  TempDir dir ("jsonl_compare_test");
  for (const Row &row : rows)
    {
      SCOPED_TRACE (row.what);
      // Opening truncates what the row before left, and the temporary stream closes at the end of
      // the statement, so the text is in the file before the program starts.
      std::ofstream (dir.path ("local")) << row.local;
      std::ofstream (dir.path ("collected")) << row.collected;
      // JSONL_COMPARE has to be a string literal, as it is joined to its neighbours by the
      // preprocessor's rules. The options stay unquoted so that the shell splits "--duplicates 1"
      // into two arguments. Only standard output goes to the file.
      const std::string command = "'" JSONL_COMPARE "' " + row.options + " '" + dir.path ("local") + "' -- '"
                                  + dir.path ("collected") + "' >'" + dir.path ("out") + "'";
      const int raw = std::system (command.c_str ());
      std::ifstream in (dir.path ("out"));
      std::stringstream out;
      out << in.rdbuf ();
      // system gives a wait status, not the exit code. A program ended by a signal counts as -1,
      // which no row expects.
      EXPECT_EQ (WIFEXITED (raw) ? WEXITSTATUS (raw) : -1, row.status) << out.str ();
      for (const std::string &text : row.says)
        EXPECT_NE (out.str ().find (text), std::string::npos) << text << "\n" << out.str ();
    }
  // Files that are there: only the options are wrong.
  const std::string files = " '" + dir.path ("local") + "' -- '" + dir.path ("collected") + "'";
  // With no arguments, or with "a b", there is no "--". A lone "--expect" has no number after it,
  // so it is taken for a file name, and again "--" is lacking. The others carry a count that is
  // not made of digits alone: a letter, nothing, a sign, a point or a blank.
  for (const std::string &bad : std::vector<std::string>{ "", "--duplicates x" + files, "a b", "--expect", "--expect ''" + files,
                                 "--duplicates -1" + files, "--altered 1.5" + files, "--expect ' 3'" + files })
    {
      SCOPED_TRACE (bad);
      const int raw = std::system (("'" JSONL_COMPARE "' " + bad + " 2>/dev/null >/dev/null").c_str ());
      EXPECT_EQ (WIFEXITED (raw) ? WEXITSTATUS (raw) : -1, 2);
    }
}
