// alert-declare: what this host's alert log holds, said to the store through
// the agent, so that the store shows what it lacks (a writer's lost tail, a
// writer that never arrived) and a host that falls silent.
//
//   alert-declare [--every S] --to DIR LOG
//
// LOG is the alert log; its rotated files (LOG*) are read too. Each writer
// of them and its last seq is appended as a line to DIR/declarations.jsonl,
// which the agent follows; DIR/state keeps how far each file was read, so
// that a run reads only what was written since. S is how often the timer
// runs it (the store calls a host silent after twice that).
#include "AlertRow.h"
#include "Declarer.h"
#include "Version.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

COMEH_VERSION_MARK;

namespace
{
  const char USAGE[] = "usage: alert-declare [--every S] --to DIR LOG\n";
  /// Past this, the declarations go to .1 (the one before goes): the agent
  /// has read them long since, and only the newest of each writer counts.
  const std::streamoff MOST_BYTES = 1 << 20;

  int
  usage (const std::string &problem)
  {
    std::fprintf (stderr, "alert-declare: %s\n%s", problem.c_str (), USAGE);
    return 2;
  }

  int
  fail (const std::string &what)
  {
    std::fprintf (stderr, "alert-declare: %s: %s\n", what.c_str (), std::strerror (errno));
    return 1;
  }
}

int
main (int argc, char **argv)
{
  std::string to, log;
  long every = 300;
  for (int i = 1; i < argc; ++i)
    {
      const std::string arg = argv[i];
      if (arg == "--every")
        {
          char *end = nullptr;
          every = i + 1 < argc ? std::strtol (argv[++i], &end, 10) : 0;
          if (end == nullptr || *end != '\0' || every < 1 || every > 86400)
            return usage ("--every takes seconds from 1 to 86400");
        }
      else if (arg == "--to")
        {
          if (i + 1 == argc)
            return usage ("--to needs a folder");
          to = argv[++i];
        }
      else if (arg == "--help" || arg == "-h")
        {
          std::fputs (USAGE, stdout);
          return 0;
        }
      else if (arg == "--version")
        {
          std::fputs ("alert-declare (" COMEH_VERSION_TEXT ")\n", stdout);
          return 0;
        }
      else if (!arg.empty () && arg[0] == '-')
        return usage ("unknown option " + arg);
      else if (log.empty ())
        log = arg;
      else
        return usage ("one log at most, not also \"" + arg + "\"");
    }
  if (to.empty () || log.empty ())
    return usage (to.empty () ? "--to which folder?" : "which log?");

  const std::string state = to + "/state", out = to + "/declarations.jsonl";
  if (::mkdir (to.c_str (), 0755) != 0 && errno != EEXIST)
    return fail ("cannot make " + to);
  std::stringstream before;
  before << std::ifstream (state).rdbuf ();
  store::HeldWriters held (before.str ());
  try
    {
      held.look (log);
    }
  catch (const std::runtime_error &e)
    {
      std::fprintf (stderr, "alert-declare: %s\n", e.what ());
      return 1;
    }

  struct stat st{};
  if (::stat (out.c_str (), &st) == 0 && st.st_size > MOST_BYTES && std::rename (out.c_str (), (out + ".1").c_str ()) != 0)
    return fail ("cannot rotate " + out);
  store::Declaration d;
  d.declared = store::stampNow ();
  d.every = every;
  std::string lines;
  for (const auto &w : held.writers ())
    {
      d.writer = w.first;
      d.last = w.second;
      lines += store::declarationLine (d) + '\n';
    }
  if (lines.empty ())
    lines = store::declarationLine (d) + '\n';  // the host alone: not silent
  // The declarations first: were the state saved and they lost, the next run
  // would not say them again until the log grows.
  {
    std::ofstream o (out, std::ios::app | std::ios::binary);
    if (!(o << lines) || !o.flush ())
      return fail ("cannot write " + out);
  }
  {
    std::ofstream o (state + ".new", std::ios::trunc | std::ios::binary);
    if (!(o << held.state ()) || !o.flush ())
      return fail ("cannot write " + state + ".new");
  }
  if (std::rename ((state + ".new").c_str (), state.c_str ()) != 0)
    return fail ("cannot replace " + state);
  return 0;
}
