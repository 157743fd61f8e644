// alert-board: the store's alerts and alarm load in a browser, over HTTPS.
// Each reader logs in as their own PostgreSQL role; the store decides what
// they read.
#include "Board.h"
#include "Version.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

// Reads the command line into Settings, binds the board, and serves on a second thread while the
// main thread waits for a signal to stop. The exit status is 0 after a normal stop, --help or
// --version, 1 when binding fails, 2 for bad options and 8 when the help or version text cannot be
// written.
COMEH_VERSION_MARK;

namespace
{
  const char USAGE[] =
    "usage: alert-board --store CONNINFO --cert FILE --key FILE [options]\n"
    "Shows the alert store's last alerts, alarm load and what it lacks in a browser, over HTTPS.\n"
    "Readers log in with their own PostgreSQL role (a member of alert_reader) and password.\n"
    "  --store CONNINFO  the store, as libpq takes it, without a user\n"
    "                    (host=store.example.net dbname=alerts sslmode=verify-full sslrootcert=ca.pem)\n"
    "  --cert FILE       the board's certificate (PEM), from the site's CA\n"
    "  --key FILE        its key\n"
    "  --listen ADDRESS  where to listen (default 127.0.0.1: this machine only)\n"
    "  --port N          (default 8443)\n"
    "  --idle SECONDS    how long a login lasts unused (default 28800)\n"
    "  --timeout MS      a query's time at the most (default 5000)\n"
    "  --views N         live views open at once, at the most (default 64)\n"
    "  --help, --version\n";


  // Takes the whole text or nothing: "80x" leaves end at the x and fails. Empty text needs its own
  // test, since end then stands on the terminator as it does after a good number. A value too
  // large for long comes back as the largest or smallest long, which the ranges used here exclude.
  bool
  number (const char *text, long low, long high, long &out)
  {
    char *end = nullptr;
    out = std::strtol (text, &end, 10);
    return *text != '\0' && *end == '\0' && out >= low && out <= high;
  }

  /// The options into @a s; false with @a why for a bad one.
  bool
  options (int argc, char **argv, board::Settings &s, std::string &why, bool &done)
  {
    for (int i = 1; i < argc; ++i)
      {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "--version")
          {
            std::fputs (arg == "--help" ? USAGE : "alert-board (" COMEH_VERSION_TEXT ")\n", stdout);
            // Set before the flush, so that main can tell a failed write (8) from a bad option
            // (2).
            done = true;
            return std::fflush (stdout) == 0 || (why = "writing to standard output failed", false);
          }
        if (i + 1 >= argc)
          return why = arg.rfind ("--", 0) == 0 ? arg + " needs a value" : "unknown argument " + arg, false;
        // The next argument is taken as the value whatever it looks like, and an option given
        // twice keeps its last value.
        const char *value = argv[++i];
        // A number out of range fails its own branch and falls through to the one that names the
        // range: --port 70000 ends as "--port 70000: not a number in its range", not as an unknown
        // option.
        long n = 0;
        if (arg == "--store")
          s.store = value;
        else if (arg == "--cert")
          s.cert = value;
        else if (arg == "--key")
          s.key = value;
        else if (arg == "--listen")
          s.listen = value;
        else if (arg == "--port" && number (value, 1, 65535, n))
          s.port = static_cast<int> (n);
        else if (arg == "--idle" && number (value, 60, 7 * 86400, n))
          s.idle = std::chrono::seconds (n);
        else if (arg == "--timeout" && number (value, 100, 600000, n))
          s.timeout = std::to_string (n);
        else if (arg == "--views" && number (value, 1, 1000, n))
          s.views = static_cast<unsigned> (n);
        else if (arg == "--port" || arg == "--idle" || arg == "--timeout" || arg == "--views")
          return why = arg + " " + value + ": not a number in its range", false;
        else
          return why = "unknown option " + arg, false;
      }
    if (s.store.empty () || s.cert.empty () || s.key.empty ())
      return why = "--store, --cert and --key are needed", false;
    return true;
  }
}

int
main (int argc, char **argv)
{
  board::Settings settings;
  std::string why;
  bool done = false;
  if (!options (argc, argv, settings, why, done))
    {
      std::fprintf (stderr, "alert-board: %s%s\n", why.c_str (), done ? "" : " (see --help)");
      return done ? 8 : 2;
    }
  if (done)
    return 0;

  // SIGTERM and SIGINT end the serving; the server's threads never see them.
  sigset_t stops;
  sigemptyset (&stops);
  sigaddset (&stops, SIGTERM);
  sigaddset (&stops, SIGINT);
  // Blocked before any thread is started, because new threads inherit the mask; sigwait also needs
  // the signals blocked, or their default action would end the process.
  pthread_sigmask (SIG_BLOCK, &stops, nullptr);
  // Writing to a connection the peer has closed then fails with an error instead of killing the
  // process.
  std::signal (SIGPIPE, SIG_IGN);

  board::Board board (settings);
  // Bound on the main thread, so a bad certificate or a taken port ends the program before serving
  // is announced.
  if (!board.bind (why))
    {
      std::fprintf (stderr, "alert-board: %s\n", why.c_str ());
      return 1;
    }
  std::thread serving ([&board] { board.serve (); });
  std::fprintf (stderr, "alert-board: serving https://%s:%d/\n", settings.listen.c_str (), settings.port);
  int signal = 0;
  sigwait (&stops, &signal);
  board.stop ();
  // The thread uses board by reference, so it must have ended before board is destroyed; a
  // std::thread destroyed unjoined would also terminate the program.
  serving.join ();
  std::fprintf (stderr, "alert-board: stopped by %s\n", signal == SIGTERM ? "SIGTERM" : "SIGINT");
  return 0;
}
