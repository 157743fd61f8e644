// The host runner end to end on generated alerts: with the module and the
// alert log server, and with a handler that does nothing, in one run.
// Usage: runner_bench [alerts]   (default 1000000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <sys/wait.h>

namespace
{
  double
  rate_of (const std::string &summary_file)
  {
    std::ifstream in (summary_file);
    for (std::string line; std::getline (in, line);)
      if (line.rfind ("alerts/s:", 0) == 0)
        return std::atof (line.c_str () + 9);
    return 0;
  }

  /// Alerts per second of a run; @a log: the alert log, by default one in @a dir.
  double
  run (const std::string &conf, const std::string &input, const std::string &dir, const char *settings = "",
       const std::string &log = std::string ())
  {
    const std::string out = dir + "/runner_bench.out";
    const std::string file = log.empty () ? dir + "/runner_bench.alerts.jsonl" : log;
    const std::string command = std::string (settings) + " ALERTLOG_FILE='" + file + "' COMSTANDIN_REGISTRY='"
                                COMSTANDIN_REGISTRY_FILE "' COMSTANDIN_ACP=65001 '" TOLM_HOST "' -q -f '" + conf
                                + "' '" + input + "' >'" + out + "' 2>/dev/null";
    std::remove ((dir + "/runner_bench.alerts.jsonl").c_str ());
    const int status = std::system (command.c_str ());
    // A log that takes nothing leaves every alert undelivered (exit 4).
    const bool expected = status == 0 || (!log.empty () && WIFEXITED (status) && WEXITSTATUS (status) == 4);
    if (!expected)
      {
        std::fprintf (stderr, "runner_bench: %s failed\n", command.c_str ());
        std::exit (1);
      }
    return rate_of (out);
  }
}

int
main (int argc, char **argv)
{
  const long alerts = argc > 1 ? std::atol (argv[1]) : 1000000;
  if (alerts <= 0)
    {
      std::fprintf (stderr, "usage: runner_bench [alerts]\n");
      return 1;
    }
  const std::string dir = BENCH_DIR;
  const std::string input = dir + "/runner_bench." + std::to_string (alerts) + ".jsonl";
  if (!std::ifstream (input))
    {
      std::ofstream out (input);
      for (long i = 0; i < alerts; ++i)
        out << "{\"shortValue\":" << i % 65536 << ",\"longValue\":" << -i
            << ",\"firstText\":\"alert " << i << "\",\"secondText\":\"Usine S\xC3\xBC" "d\","
               "\"thirdText\":\"B\xC3\xA2timent 2\",\"textList\":[\"capteur T1\",\"capteur T2\"]}\n";
    }
  const double module = run (SVC_CONF, input, dir);
  const double null = run (NULL_SVC_CONF, input, dir);
  std::printf ("runner on %ld alerts, %u host threads:\n"
               "  COMEventHandler + alert log server: %10.0f alerts/s\n"
               "  handler that does nothing:          %10.0f alerts/s\n"
               "  ratio (module / nothing):           %10.3f\n",
               alerts, std::thread::hardware_concurrency (), module, null, null > 0 ? module / null : 0.0);

  // Each line on disk before its call returns: a cost of another order, so fewer alerts.
  const long synced = std::min (alerts, 20000L);
  const std::string small = dir + "/runner_bench.sync." + std::to_string (synced) + ".jsonl";
  {
    std::ifstream in (input);
    std::ofstream out (small);
    std::string line;
    for (long i = 0; i < synced && std::getline (in, line); ++i)
      out << line << "\n";
  }
  const double plain = run (SVC_CONF, small, dir);
  const double sync = run (SVC_CONF, small, dir, "ALERTLOG_SYNC=1");
  std::printf ("on %ld alerts, each line with the system / on disk (ALERTLOG_SYNC=1):\n"
               "  with the system:                    %10.0f alerts/s\n"
               "  on disk:                            %10.0f alerts/s\n"
               "  ratio (on disk / with the system):  %10.3f\n",
               synced, plain, sync, plain > 0 ? sync / plain : 0.0);

  // A log that fails every write should cost about what one that takes them does.
  const double taken = run (SVC_CONF, small, dir, "", "/dev/null");
  const double failing = run (SVC_CONF, small, dir, "", "/dev/full");
  std::printf ("on %ld alerts, the log taking every line / failing every one (/dev/null, /dev/full):\n"
               "  taken:                              %10.0f alerts/s\n"
               "  failing:                            %10.0f alerts/s\n"
               "  ratio (failing / taken):            %10.3f\n",
               synced, taken, failing, taken > 0 ? failing / taken : 0.0);
  return 0;
}
