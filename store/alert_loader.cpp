// alert-loader: the collector's files, or a host's own alert log, into the
// alert store, as they grow.
//
//   alert-loader [--db CONNINFO] [--batch N] [--poll MS] [--retry S] [--once] FOLDER
//   alert-loader [--db CONNINFO] [--batch N] [--poll MS] [--retry S] [--once] [--every S] --log FILE
//
// FOLDER is the collector's output folder (files SENDER.jsonl, rotated ones
// beside them). FILE is the host's alert log, loaded with the files it was
// rotated into (FILE followed by anything) as the host the database knows
// the connection by (its certificate's name): each batch is in the store
// with the file's position when its commit returns, and the host says it is
// there every S seconds (default 300) when it has nothing to load. CONNINFO
// is libpq's (default: PGHOST, PGDATABASE, ... from the environment); a
// password belongs in ~/.pgpass or PGPASSFILE, never on the command line.
// A store with a standby is named by both its servers (host=db1,db2 ...
// target_session_attrs=read-write): the loader goes on on whichever is the
// primary, and says it when that is another than before.
// While the database cannot take lines it says so once and tries again
// every S seconds: the lines wait in the files. One loader loads a folder at
// a time; another waits until it ends. --once loads what is there and ends
// (0), or ends with 1 at the first failure.
#include "Declarer.h"
#include "Loader.h"
#include "LoaderService.h"
#include "Messages.h"
#include "PgStore.h"
#include "Version.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

COMEH_VERSION_MARK;

namespace
{
  const char USAGE[] = "usage: alert-loader [--db CONNINFO] [--batch N] [--poll MS] [--retry S] [--once] FOLDER\n"
                       "       alert-loader [--db CONNINFO] [--batch N] [--poll MS] [--retry S] [--once] [--every S] --log FILE\n";

  bool
  number (const char *text, unsigned long low, unsigned long high, unsigned long &out)
  {
    char *end = nullptr;
    errno = 0;
    out = std::strtoul (text, &end, 10);
    return *text >= '0' && *text <= '9' && *end == '\0' && errno == 0 && out >= low && out <= high;
  }

  /// What a failure is, for saying it once: the database away (however its
  /// going and coming back are worded), or the refusal by its SQLSTATE.
  std::string
  kindOf (const store::Error &e)
  {
    if (dynamic_cast<const store::Unreadable *> (&e) != nullptr)
      return "the folder";
    const auto *refused = dynamic_cast<const store::Refused *> (&e);
    if (refused == nullptr)
      return e.what ();
    const std::string &state = refused->state;
    if (state.empty () || state.rfind ("08", 0) == 0 || state.rfind ("57P", 0) == 0)
      return "away";
    return state;
  }

  int
  usage (const std::string &problem)
  {
    if (!problem.empty ())
      std::fprintf (store::messages (), "alert-loader: %s\n", problem.c_str ());
    std::fputs (USAGE, store::messages ());
    return 2;
  }

  struct Options
  {
    std::string db, folder, log;
    std::string where;  ///< what the messages name: the folder, or the log as given
    unsigned long batch = 10000, poll = 200, retry = 5, every = 300;
    bool once = false;
  };

  /// The options of @a argv into @a o: -1, or the exit status of what it says
  /// (its usage, or what is wrong with it).
  int
  parse (int argc, char **argv, Options &o)
  {
    std::string &db = o.db, &folder = o.folder, &log = o.log;
    unsigned long &batch = o.batch, &poll = o.poll, &retry = o.retry, &every = o.every;
    bool &once = o.once;
    for (int i = 1; i < argc; ++i)
      {
        const std::string arg = argv[i];
        const auto value = [&] (unsigned long low, unsigned long high, unsigned long &out) {
          return i + 1 < argc && number (argv[++i], low, high, out);
        };
        if (arg == "--db")
          {
            if (i + 1 == argc)
              return usage ("--db needs a value: a libpq connection string");
            db = argv[++i];
          }
        else if (arg == "--batch")
          {
            if (!value (1, 1000000, batch))
              return usage ("--batch takes a number of lines from 1 to 1000000");
          }
        else if (arg == "--poll")
          {
            if (!value (1, 60000, poll))
              return usage ("--poll takes milliseconds from 1 to 60000");
          }
        else if (arg == "--retry")
          {
            if (!value (1, 3600, retry))
              return usage ("--retry takes seconds from 1 to 3600");
          }
        else if (arg == "--every")
          {
            if (!value (10, 86400, every))
              return usage ("--every takes seconds from 10 to 86400");
          }
        else if (arg == "--log")
          {
            if (i + 1 == argc || argv[i + 1][0] == '\0')
              return usage ("--log needs a value: the host's alert log");
            log = o.where = argv[++i];
          }
        else if (arg == "--once")
          once = true;
        else if (arg == "--help" || arg == "-h")
          {
            std::fputs (USAGE, stdout);
            return 0;
          }
        else if (arg == "--version")
          {
            std::fputs ("alert-loader (" COMEH_VERSION_TEXT ")\n", stdout);
            return 0;
          }
        else if (!arg.empty () && arg[0] == '-')
          return usage ("unknown option " + arg);
        else if (folder.empty ())
          folder = arg;
        else
          return usage ("one folder at most, not also \"" + arg + "\"");
      }
    if (!log.empty ())
      {
        if (!folder.empty ())
          return usage ("a folder or --log, not both");
        // The log's folder, watched for the log and its rotated files.
  #ifdef _WIN32
        const std::size_t slash = log.find_last_of ("/\\");
  #else
        const std::size_t slash = log.find_last_of ('/');
  #endif
        folder = slash == std::string::npos ? "." : slash == 0 ? "/" : log.substr (0, slash);
  #ifdef _WIN32
        if (folder.size () == 2 && folder[1] == ':')
          folder += '\\';  // a drive's root, not its working folder
  #endif
        log.erase (0, slash == std::string::npos ? 0 : slash + 1);
        if (log.empty ())
          return usage ("--log names a file, not a folder");
      }
    if (folder.empty ())
      return usage ("which folder?");
    if (log.empty ())
      o.where = folder;
    return -1;
  }

  /// Loads as @a o says until @a stopping (looked at between passes and
  /// during each wait), or with --once until it is done: the exit status.
  int
  run (const Options &o, const std::function<bool ()> &stopping)
  {
    const std::string &db = o.db, &folder = o.folder, &log = o.log;
    const unsigned long batch = o.batch, poll = o.poll, retry = o.retry, every = o.every;
    const bool once = o.once;
    // Sleeps, unless asked to stop: then says so.
    const auto pause = [&stopping] (std::chrono::milliseconds d) {
      for (auto end = std::chrono::steady_clock::now () + d; std::chrono::steady_clock::now () < end;)
        {
          if (stopping ())
            return false;
          std::this_thread::sleep_for (std::min<std::chrono::milliseconds> (d, std::chrono::milliseconds (100)));
        }
      return !stopping ();
    };

    // A failure is said when it begins or becomes another, and its end with
    // how long it lasted and how often the loader tried: never once a retry.
    std::string failing;
    std::chrono::steady_clock::time_point failingSince;
    unsigned long retries = 0;
    std::string server;  ///< where the last pass went
    bool waiting = false, stranger = false;
    // A host's loader declares what it saw of its log's files, as
    // alert-declare does beside an agent: lines of a file rotated away
    // before they were stored (the store away meanwhile) show as their
    // writer's gap, not as nothing.
    store::HeldWriters held;
    // Each writer's last seq seen (kept when its file goes), and as told.
    std::map<std::string, std::int64_t> seen, told;
    const auto look = [&] {
      if (log.empty ())
        return;
      try
        {
          held.look (folder + "/" + log);
        }
      catch (const std::runtime_error &)
        {
          return;  // the loader's own pass says what it cannot read
        }
      for (const auto &w : held.writers ())
        seen[w.first] = std::max (seen[w.first], w.second);
    };
    const auto tell = [&] (store::PgStore &store) {
      std::vector<store::Declaration> news;
      store::Declaration d;
      d.declared = store::stampNow ();
      d.every = static_cast<std::int64_t> (every);
      for (const auto &w : seen)
        if (told[w.first] < w.second)  // a seq is 1 at the least
          {
            d.writer = w.first;
            d.last = w.second;
            news.push_back (d);
          }
      if (news.empty ())
        return;
      store.declare (news);
      for (const store::Declaration &n : news)
        told[n.writer] = n.last;
    };
    // Keyed by where it is, not how it is spelt: DIR/ and a link to DIR are DIR.
    std::error_code unresolved;
    std::string real = std::filesystem::canonical (folder, unresolved).string ();
    if (unresolved)
      real = folder;
    for (;;)
      {
        try
          {
            store::PgStore store = log.empty () ? store::PgStore (db)
                                                : store::PgStore (db, store::PgStore::AsHost{ std::chrono::seconds (every) });
            const std::string here = store.server ();
            // What was declared may have gone with a server that failed over.
            told.clear ();
            std::string holder;
            bool byLoader = true;
            // (A host's loaders take turns in each transaction.)
            const bool ours = !log.empty () || store.claim (real, holder, byLoader);
            if (!ours && !byLoader)
              {
                // Only loaders can read the lock's key: whoever else holds it
                // is no loader, and stops none.
                if (!stranger)
                  std::fprintf (store::messages (), "alert-loader: the lock on %s is held by %s, which is no loader: loading all the same\n",
                                folder.c_str (), holder.c_str ());
                stranger = true;
              }
            else if (!ours)
              {
                // A standby, or this loader's own predecessor whose session the
                // database has not ended yet: it waits its turn.
                if (once)
                  {
                    std::fprintf (store::messages (), "alert-loader: another loader is loading %s\n", folder.c_str ());
                    return 1;
                  }
                if (!waiting)
                  std::fprintf (store::messages (), "alert-loader: another loader is loading %s; waiting for it to end\n",
                                folder.c_str ());
                waiting = true;
                if (!pause (std::chrono::seconds (retry)))
                  return 0;
                continue;
              }
            waiting = false;
            store::Loader loader (folder, store, batch, log);
            std::chrono::steady_clock::time_point maintained, toldAt, heard = std::chrono::steady_clock::now ();
            for (bool first = true;; first = false)
              {
                // The days ahead made and the old ones dropped, hourly.
                if (first || std::chrono::steady_clock::now () - maintained >= std::chrono::hours (1))
                  {
                    store.maintain ();
                    maintained = std::chrono::steady_clock::now ();
                  }
                const std::size_t stored = loader.pass ();
                // Declared as alert-declare would, each --every, and at once
                // after a time away: the lines committed say the rest (and
                // the files are read again only then, not at every pass).
                if (first || std::chrono::steady_clock::now () - toldAt >= std::chrono::seconds (every))
                  {
                    look ();
                    tell (store);
                    toldAt = std::chrono::steady_clock::now ();
                  }
                if (!failing.empty ())
                  {
                    const auto lasted = std::chrono::duration_cast<std::chrono::seconds> (
                      std::chrono::steady_clock::now () - failingSince);
                    // Another server of the conninfo's: the store failed over.
                    const std::string moved = server.empty () || here == server ? std::string ()
                                                                                : ", now at " + here + " (was " + server + ")";
                    std::fprintf (store::messages (), "alert-loader: loading %s again%s, after %lld s and %lu retries\n",
                                  o.where.c_str (), moved.c_str (), static_cast<long long> (lasted.count ()), retries);
                    failing.clear ();
                    retries = 0;
                  }
                server = here;
                if (stored != 0)
                  {
                    heard = std::chrono::steady_clock::now ();
                    if (stopping ())
                      return 0;
                  }
                else
                  {
                    if (once)
                      return 0;
                    if (std::chrono::steady_clock::now () - heard >= std::chrono::seconds (every))
                      {
                        store.beat ();
                        heard = std::chrono::steady_clock::now ();
                      }
                    if (!pause (std::chrono::milliseconds (poll)))
                      return 0;
                  }
              }
          }
        catch (const store::Unfit &e)
          {
            std::fprintf (store::messages (), "alert-loader: %s\n", e.what ());
            return 1;
          }
        catch (const store::Error &e)
          {
            if (once)
              {
                std::fprintf (store::messages (), "alert-loader: %s\n", e.what ());
                return 1;
              }
            look ();  // what the files hold while the store is away
            if (failing.empty ())
              failingSince = std::chrono::steady_clock::now ();
            else
              ++retries;
            if (kindOf (e) != failing)
              std::fprintf (store::messages (), "alert-loader: %s; the lines wait in %s, tried again every %lu s\n", e.what (),
                            o.where.c_str (), retry);
            failing = kindOf (e);
            if (!pause (std::chrono::seconds (retry)))
              return 0;
          }
      }
  }
}

int
main (int argc, char **argv)
{
#ifdef _WIN32
  // Started by the service manager: its settings from the registry.
  if (argc == 2 && std::strcmp (argv[1], "--service") == 0)
    return store::serve ([] (const std::vector<std::string> &args, const std::function<bool ()> &stopping) {
      std::vector<char *> argv{ const_cast<char *> ("alert-loader") };
      for (const std::string &a : args)
        argv.push_back (const_cast<char *> (a.c_str ()));
      Options o;
      const int status = parse (static_cast<int> (argv.size ()), argv.data (), o);
      return status >= 0 ? status : run (o, stopping);
    });
#endif
  Options o;
  const int status = parse (argc, argv, o);
  return status >= 0 ? status : run (o, [] { return false; });
}
