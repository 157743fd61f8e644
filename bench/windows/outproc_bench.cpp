// The alert log server in process against out of process, per alert, in one
// run (Windows; under Wine the figures are Wine's).
//
//   outproc_bench [alerts per round, default 300] [rounds, default 3]
//
// Each round registers each form in turn (the order alternates), starts it
// with one alert, then times the module's whole alert (handle_event on a host
// thread in the MTA) and LogAlert alone on a held pointer. Prints the medians
// and out-of-process / in-process.
#include "Alerts.h"
#include "IAlertLog.h"
#include "MadeHandler.h"
#include "Programs.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace
{
  namespace fs = std::filesystem;
  using Clock = std::chrono::steady_clock;

  using programs::bin;

  bool
  run (const std::wstring &args)
  {
    return programs::run (bin () / L"AlertLog.exe", args) == 0;
  }

  bool
  dll (const char *entry)
  {
    return SUCCEEDED (programs::serverDll (entry));
  }

  /// A server of an earlier run that still lingers, with its own log.
  bool
  serverRuns ()
  {
    return !programs::processes (L"AlertLog.exe").empty ();
  }

  struct Figures
  {
    std::vector<double> alert, call;  // microseconds, one a round
  };

  double
  median (std::vector<double> v)
  {
    std::sort (v.begin (), v.end ());
    return v[v.size () / 2];
  }

  /// One form's round on a host thread in the MTA; false if an alert failed.
  bool
  round (EventHandler &handler, int alerts, Figures &f)
  {
    bool ok = true;
    std::thread host ([&] {
      CoInitializeEx (nullptr, COINIT_MULTITHREADED);
      ok = handler.handle_event (makeAlert ()) == 1;  // starts the server
      auto start = Clock::now ();
      for (int i = 0; i < alerts && ok; ++i)
        ok = handler.handle_event (makeAlert ()) == 1;
      f.alert.push_back (std::chrono::duration<double, std::micro> (Clock::now () - start).count () / alerts);

      IAlertLog *log = nullptr;
      ok = ok && SUCCEEDED (CoCreateInstance (CLSID_AlertLog, nullptr, CLSCTX_ALL, IID_IAlertLog,
                                              reinterpret_cast<void **> (&log)));
      if (ok)
        {
          BSTR text = SysAllocString (L"held pointer");
          start = Clock::now ();
          for (int i = 0; i < alerts; ++i)
            log->LogAlert (1, i, text, text, text, text);
          f.call.push_back (std::chrono::duration<double, std::micro> (Clock::now () - start).count () / alerts);
          SysFreeString (text);
          log->Release ();
        }
      CoUninitialize ();
    });
    host.join ();
    return ok;
  }
}

int
main (int argc, char **argv)
{
  const int alerts = argc > 1 ? std::atoi (argv[1]) : 300;
  const int rounds = argc > 2 ? std::atoi (argv[2]) : 3;
  if (alerts <= 0 || rounds <= 0)
    {
      std::fprintf (stderr, "usage: outproc_bench [alerts per round] [rounds]\n");
      return 2;
    }
  wchar_t temp[MAX_PATH];
  GetTempPathW (MAX_PATH, temp);
  const fs::path in_log = fs::path (temp) / L"outproc_bench.in.jsonl";
  const fs::path out_log = fs::path (temp) / L"outproc_bench.out.jsonl";
  SetEnvironmentVariableW (L"ALERTLOG_FILE", in_log.c_str ());

  for (int i = 0; i < 150 && serverRuns (); ++i)
    Sleep (100);
  if (serverRuns ())
    {
      std::fprintf (stderr, "outproc_bench: an AlertLog.exe of an earlier run still runs\n");
      return 1;
    }

  MadeHandler made;
  Figures in, out;
  bool ok = true;
  for (int r = 0; r < rounds && ok; ++r)
    for (int k = 0; k < 2 && ok; ++k)
      {
        const bool inside = (r + k) % 2 == 0;
        // Where it stands, should a round never end.
        std::fprintf (stderr, "round %d, %s\n", r + 1, inside ? "in process" : "out of process");
        if (inside)
          ok = dll ("DllRegisterServer") && round (made.handler (), alerts, in);
        else
          ok = run (L"/RegServer /LogFile \"" + out_log.wstring () + L"\"") && round (made.handler (), alerts, out);
      }
  dll ("DllUnregisterServer");
  run (L"/UnregServer");
  if (!ok)
    {
      std::fprintf (stderr, "outproc_bench: an alert was not delivered\n");
      return 1;
    }
  std::printf ("%d alerts x %d rounds, host thread in the MTA, medians in microseconds\n", alerts, rounds);
  std::printf ("%-22s %12s %12s %8s\n", "", "in-process", "out-of-proc", "ratio");
  std::printf ("%-22s %12.1f %12.1f %8.1f\n", "whole alert", median (in.alert), median (out.alert),
               median (out.alert) / median (in.alert));
  std::printf ("%-22s %12.1f %12.1f %8.1f\n", "LogAlert, held pointer", median (in.call), median (out.call),
               median (out.call) / median (in.call));
  return 0;
}
