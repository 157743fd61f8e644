// Compares what a collector received with what the hosts' alert logs hold.
// Usage: jsonl_compare LOCAL_FILE... -- COLLECTED_FILE...
// Prints the counts; exit 0 when every local line arrived unchanged, every
// collected line is valid JSON and a local line, and no more than 1 % are
// duplicates; 1 otherwise; 2 for bad usage.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

int
main (int argc, char **argv)
{
  std::vector<std::string> local, collected;
  bool after = false;
  for (int i = 1; i < argc; ++i)
    if (std::string (argv[i]) == "--")
      after = true;
    else
      (after ? collected : local).push_back (argv[i]);
  if (local.empty () || !after)
    {
      std::fprintf (stderr, "usage: jsonl_compare LOCAL_FILE... -- COLLECTED_FILE...\n");
      return 2;
    }

  std::unordered_set<std::string> sent;
  unsigned long localLines = 0;
  for (const std::string &f : local)
    {
      std::ifstream in (f);
      for (std::string line; std::getline (in, line); ++localLines)
        sent.insert (line);
    }
  std::unordered_map<std::string, unsigned long> got;
  unsigned long lines = 0, invalid = 0, strange = 0;
  for (const std::string &f : collected)
    {
      std::ifstream in (f);
      for (std::string line; std::getline (in, line); ++lines)
        {
          if (nlohmann::json::parse (line, nullptr, false).is_discarded ())
            {
              if (++invalid <= 3)
                std::printf ("not JSON: %.120s\n", line.c_str ());
              continue;
            }
          if (sent.count (line) == 0 && ++strange <= 3)
            std::printf ("not in any local log: %.120s\n", line.c_str ());
          ++got[line];
        }
    }
  unsigned long missing = 0, duplicates = 0;
  for (const std::string &line : sent)
    if (got.count (line) == 0 && ++missing <= 3)
      std::printf ("missing: %.120s\n", line.c_str ());
  for (const auto &g : got)
    duplicates += g.second - 1;
  std::printf ("local lines: %lu (%zu distinct); collected lines: %lu; missing: %lu; duplicates: %lu; "
               "invalid: %lu; not sent: %lu\n",
               localLines, sent.size (), lines, missing, duplicates, invalid, strange);
  return missing == 0 && invalid == 0 && strange == 0 && duplicates * 100 <= sent.size () ? 0 : 1;
}
