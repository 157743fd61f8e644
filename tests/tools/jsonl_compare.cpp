// Compares what a collector received with what the hosts' alert logs hold,
// as a reader downstream would: an alert is its writer and seq, a repeat is
// dropped, a gap in a writer's seqs is a lost alert even where the local file
// that held it is gone.
// Usage: jsonl_compare [--duplicates N] [--altered N] [--expect N] [--local-writers]
//                      LOCAL_FILE... -- COLLECTED_FILE...
// Empty lines are no alerts and are passed over on both sides. With
// --local-writers only the writers of the local files are looked at (the
// collected lines of others are counted apart), so that a row's gaps are its
// own writers'. Prints the counts, and each writer's gap; exit 0 when every local line arrived unchanged, every
// collected line is a valid alert line of some local file (or, for a writer
// whose local file is gone, at least a valid alert line), no writer has a gap,
// --expect (if given) alerts arrived, no more than --duplicates (default 0)
// lines are repeats, and no more than --altered (default 0) repeats differ
// from the line their first copy brought; 1 otherwise; 2 for bad usage.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace
{
  bool
  count (const char *text, unsigned long &n)
  {
    // Digits only: strtoul takes a sign and blanks ("-1" is its largest number).
    if (*text == '\0' || std::strspn (text, "0123456789") != std::strlen (text))
      return false;
    n = std::strtoul (text, nullptr, 10);
    return true;
  }

  /// The alert's name, writer and seq; empty for a line that is not an alert line.
  std::string
  alertId (const std::string &line)
  {
    const nlohmann::json j = nlohmann::json::parse (line, nullptr, false);
    if (!j.is_object () || !j.contains ("writer") || !j["writer"].is_string () || !j.contains ("seq")
        || !j["seq"].is_number_unsigned ())
      return std::string ();
    return j["writer"].get<std::string> () + "/" + std::to_string (j["seq"].get<unsigned long> ());
  }
}

int
main (int argc, char **argv)
{
  std::vector<std::string> local, collected;
  unsigned long allowed = 0, allowedAltered = 0, expected = 0;
  bool after = false, expecting = false, usage = false, localWriters = false;
  for (int i = 1; i < argc; ++i)
    {
      const std::string arg = argv[i];
      if (arg == "--")
        after = true;
      else if (!after && arg == "--duplicates" && i + 1 < argc)
        usage |= !count (argv[++i], allowed);
      else if (!after && arg == "--altered" && i + 1 < argc)
        usage |= !count (argv[++i], allowedAltered);
      else if (!after && arg == "--expect" && i + 1 < argc)
        usage |= !count (argv[++i], expected), expecting = true;
      else if (!after && arg == "--local-writers")
        localWriters = true;
      else
        (after ? collected : local).push_back (arg);
    }
  if (usage || local.empty () || !after)
    {
      std::fprintf (stderr,
                    "usage: jsonl_compare [--duplicates N] [--altered N] [--expect N] [--local-writers] "
                    "LOCAL_FILE... -- COLLECTED_FILE...\n");
      return 2;
    }

  std::unordered_set<std::string> sent, writers;
  unsigned long localLines = 0;
  for (const std::string &f : local)
    {
      std::ifstream in (f);
      if (!in)
        {
          std::fprintf (stderr, "jsonl_compare: cannot read %s\n", f.c_str ());
          return 2;
        }
      for (std::string line; std::getline (in, line);)
        if (!line.empty ())
          {
            ++localLines;
            sent.insert (line);
            const std::string id = alertId (line);
            if (!id.empty ())
              writers.insert (id.substr (0, id.rfind ('/')));
          }
    }
  std::unordered_map<std::string, unsigned long> got;  // alert -> copies
  std::unordered_set<std::string> gotLines;
  std::unordered_set<std::string> intact;  // alerts whose line arrived as written
  std::map<std::string, std::set<unsigned long>> seqs;  // writer -> seqs seen
  unsigned long lines = 0, invalid = 0, strange = 0, altered = 0, others = 0;
  for (const std::string &f : collected)
    {
      std::ifstream in (f);
      for (std::string line; std::getline (in, line);)
        {
          if (line.empty ())
            continue;
          ++lines;
          const std::string id = alertId (line);
          if (localWriters && !id.empty () && writers.count (id.substr (0, id.rfind ('/'))) == 0)
            {
              ++others;
              continue;
            }
          if (id.empty ())
            {
              if (++invalid <= 3)
                std::printf ("not an alert line: %.120s\n", line.c_str ());
              continue;
            }
          // A later copy that differs from the true first one: a reader
          // keeping the first copy of each alert never sees it.
          if (sent.count (line) != 0)
            intact.insert (id);
          else if (intact.count (id) != 0)
            {
              if (++altered <= 3)
                std::printf ("altered repeat: %s\n", line.c_str ());
            }
          else if (++strange <= 3)
            std::printf ("not in any local log: %s\n", line.c_str ());
          ++got[id];
          gotLines.insert (line);
          const size_t slash = id.rfind ('/');
          seqs[id.substr (0, slash)].insert (std::stoul (id.substr (slash + 1)));
        }
    }
  unsigned long missing = 0, duplicates = 0, gaps = 0;
  for (const std::string &line : sent)
    if (gotLines.count (line) == 0 && ++missing <= 3)
      std::printf ("missing: %.120s\n", line.c_str ());
  for (const auto &g : got)
    duplicates += g.second - 1;
  unsigned long gappy = 0;
  for (const auto &w : seqs)
    {
      // From the first (1; 0 where a writer has it) to the last seen: what is not there is lost.
      const unsigned long first = std::min (1ul, *w.second.begin ()), last = *w.second.rbegin ();
      const unsigned long lost = last - first + 1 - w.second.size ();
      if (lost != 0)
        {
          std::printf ("writer %s: %lu of seqs %lu to %lu missing\n", w.first.c_str (), lost, first, last);
          ++gappy;
        }
      gaps += lost;
    }
  std::printf ("local lines: %lu (%zu distinct); collected lines: %lu; alerts: %zu from %zu writers; missing: %lu; "
               "gaps: %lu; writers with gaps: %lu; duplicates: %lu (allowed %lu); invalid: %lu; not sent: %lu; "
               "altered repeats: %lu (allowed %lu); other writers' lines: %lu\n",
               localLines, sent.size (), lines, got.size (), seqs.size (), missing, gaps, gappy, duplicates, allowed,
               invalid, strange, altered, allowedAltered, others);
  const bool enough = !expecting || got.size () == expected;
  if (!enough)
    std::printf ("expected %lu alerts, collected %zu\n", expected, got.size ());
  return missing == 0 && gaps == 0 && invalid == 0 && strange == 0 && enough && duplicates <= allowed
             && altered <= allowedAltered
           ? 0
           : 1;
}
