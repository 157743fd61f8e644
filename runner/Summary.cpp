/*
 * Adds tallies together and turns the total into summary lines and exit status bits. The COUNTERS
 * table drives the adding, the printing and the status, so a plain count added there needs no
 * change here. The reasons and the first lossy line are not in the table and are merged by hand.
 */
#include "Summary.h"

#include <iterator>

namespace runner
{
  void
  Tally::add (const Tally &other)
  {
    for (const Counter &c : COUNTERS)
      this->*c.count += other.*c.count;
    // Keeps the lowest line number, with 0 as none: 0 and 40 give 40, 40 and 12 give 12.
    if (other.firstLossy != 0 && (this->firstLossy == 0 || other.firstLossy < this->firstLossy))
      this->firstLossy = other.firstLossy;
    for (const auto &reason : other.why)
      this->why[reason.first] += reason.second;
  }

  bool
  writeSummary (std::FILE *out, const Run &run)
  {
    const Tally &sum = run.sum;
    bool written = true;
    // Once a write fails, nothing more is printed. The value's type must match the format, since
    // fprintf cannot check it.
    const auto line = [out, &written] (const std::string &label, const char *format, auto value) {
      if (written && std::fprintf (out, "%-12s ", (label + ":").c_str ()) < 0)
        written = false;
      if (written && (std::fprintf (out, format, value) < 0 || std::fputc ('\n', out) == EOF))
        written = false;
    };
    for (const Counter &c : COUNTERS)
      {
        line (c.label, "%llu", sum.*c.count);
        if (c.count == &Tally::undelivered)
          for (const auto &reason : sum.why)
            if (written && std::fprintf (out, "  %s: %llu\n", reason.first.c_str (), reason.second) < 0)
              written = false;
      }
    const unsigned long long alerts = sum.delivered + sum.undelivered;
    line ("elapsed", "%.3f s", run.elapsed);
    line ("alerts/s", "%.0f", run.elapsed > 0 ? alerts / run.elapsed : 0.0);
    // Flushed here because a full disk may show only when the buffer is written out.
    return written && std::fflush (out) == 0 && !std::ferror (out);
  }

  int
  exitStatus (const Tally &sum, bool summaryWritten, bool setupFailed, bool stopped)
  {
    // Bits are joined, not added up: 3 bad lines and 1 undelivered alert give 2 | 4 = 6.
    int status = (setupFailed ? SETUP_ERROR : 0) | (stopped ? STOPPED : 0);
    for (const Counter &c : COUNTERS)
      if (sum.*c.count != 0)
        status |= c.status;
    if (!summaryWritten)
      status |= OUTPUT_ERROR;
    return status;
  }

  std::string
  statusUsage (std::size_t width)
  {
    std::string sentence = "Exit status: 0, or the sum of";
    for (const StatusBit &b : STATUS_BITS)
      sentence += " " + std::to_string (b.bit) + " (" + b.meaning + ")" + (&b == std::end (STATUS_BITS) - 1 ? "." : ",");
    // Broken between words only.
    std::string text, line;
    // The 1 counts the joining blank: at width 10, "status:" and "0," fit exactly (7 + 1 + 2). A
    // word longer than the width gets a line of its own, uncut.
    for (std::size_t from = 0; from < sentence.size ();)
      {
        const std::size_t space = sentence.find (' ', from);
        const std::size_t to = space == std::string::npos ? sentence.size () : space;
        const std::string word = sentence.substr (from, to - from);
        if (!line.empty () && line.size () + 1 + word.size () > width)
          {
            text += line + "\n";
            line.clear ();
          }
        line += (line.empty () ? "" : " ") + word;
        from = to + 1;
      }
    return text + line + "\n";
  }
}
