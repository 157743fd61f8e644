// What an alert costs with AlertLog.dll against a server that does nothing,
// side by side in one run (Windows; under Wine the figures are Wine's):
//
//   alert_cost_bench [alerts, default 2000] [rounds, default 3]
//
// Each round runs tolm-host.exe on the same alerts with each server
// registered in turn (the order alternates), on 1 and 4 host threads,
// outside COM and in the MTA, and reads its alerts/s. The floor: the log's
// own append (LogFile, no COM) and a bare WriteFile of the same lines on a
// FILE_APPEND_DATA handle. Prints medians, microseconds per alert.
#include "LogFile.h"
#include "Programs.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace
{
  namespace fs = std::filesystem;
  using Clock = std::chrono::steady_clock;
  using programs::bin;

  double
  median (std::vector<double> v)
  {
    std::sort (v.begin (), v.end ());
    return v.empty () ? 0 : v[v.size () / 2];
  }

  /// tolm-host.exe's alerts/s, or 0 when not every alert was delivered.
  double
  host (const fs::path &input, const fs::path &summary, int threads, const wchar_t *apartment, int alerts)
  {
    const std::wstring args = L"-q -t " + std::to_wstring (threads) + L" -A " + apartment + L" -f \""
                              + (bin () / L"svc.conf").wstring () + L"\" \"" + input.wstring () + L"\"";
    // The summary through cmd's redirection: CreateProcess gives none.
    const std::wstring line = L"/c \"\"" + (bin () / L"tolm-host.exe").wstring () + L"\" " + args + L" >\""
                              + summary.wstring () + L"\"\"";
    wchar_t cmd[MAX_PATH];
    GetEnvironmentVariableW (L"ComSpec", cmd, MAX_PATH);
    if (programs::run (cmd, line) != 0)
      return 0;
    std::ifstream in (summary);
    double rate = 0;
    bool all = false;
    for (std::string l; std::getline (in, l);)
      {
        if (l.rfind ("delivered:", 0) == 0)
          all = std::atoi (l.c_str () + 10) == alerts;
        if (l.rfind ("alerts/s:", 0) == 0)
          rate = std::atof (l.c_str () + 9);
      }
    return all ? rate : 0;
  }

  std::string
  line (int i)
  {
    std::string l = "{\"time\":\"2026-12-21T12:00:00.000Z\",\"shortValue\":1,\"longValue\":" + std::to_string (i)
                    + ",\"firstText\":\"Pump 3 pressure high\",\"secondText\":\"Plant Nord\",\"thirdText\":\"Halle B\","
                      "\"listText\":\"sensor P3\"}";
    l.resize (199, ' ');
    return l + "\n";  // 200 bytes
  }
}

int
main (int argc, char **argv)
{
  const int alerts = argc > 1 ? std::atoi (argv[1]) : 2000;
  const int rounds = argc > 2 ? std::atoi (argv[2]) : 3;
  if (alerts <= 0 || rounds <= 0)
    {
      std::fprintf (stderr, "usage: alert_cost_bench [alerts] [rounds]\n");
      return 2;
    }
  wchar_t temp[MAX_PATH];
  GetTempPathW (MAX_PATH, temp);
  const fs::path dir = fs::path (temp) / L"alert_cost_bench";
  fs::create_directories (dir);
  const fs::path input = dir / L"in.jsonl", summary = dir / L"summary.txt", log = dir / L"alerts.jsonl";
  {
    std::ofstream in (input, std::ios::binary);
    for (int i = 0; i < alerts; ++i)
      in << "{\"shortValue\":1,\"longValue\":" << i
         << ",\"firstText\":\"Pump 3 pressure high\",\"secondText\":\"Plant Nord\",\"thirdText\":\"Halle B\","
            "\"textList\":[\"sensor P3\"]}\n";
  }
  SetEnvironmentVariableW (L"ALERTLOG_FILE", log.c_str ());

  struct Case
  {
    int threads;
    const wchar_t *apartment;
    const char *name;
  } cases[] = { { 1, L"none", "1 thread, outside COM" }, { 1, L"mta", "1 thread, MTA" },
                { 4, L"none", "4 threads, outside COM" }, { 4, L"mta", "4 threads, MTA" } };
  std::map<std::string, std::vector<double>> real, null;  // microseconds per alert
  std::vector<double> logged, bare;
  bool ok = true;
  for (int r = 0; r < rounds && ok; ++r)
    {
      for (int k = 0; k < 2 && ok; ++k)
        {
          const bool ours = (r + k) % 2 == 0;
          const wchar_t *dll = ours ? L"AlertLog.dll" : L"NullAlertLog.dll";
          std::fprintf (stderr, "round %d, %ls\n", r + 1, dll);
          ok = SUCCEEDED (programs::serverDll ("DllRegisterServer", dll));
          for (const Case &c : cases)
            {
              fs::remove (log);
              const double rate = ok ? host (input, summary, c.threads, c.apartment, alerts) : 0;
              ok = ok && rate > 0;
              (ours ? real : null)[c.name].push_back (ok ? 1e6 / rate : 0);
            }
          programs::serverDll ("DllUnregisterServer", dll);
        }
      // The floor: the log's own append, and a bare append of the same lines.
      fs::remove (log);
      {
        alertlog::Settings settings;
        settings.path = log.string ();
        alertlog::LogFile file (settings);
        const auto start = Clock::now ();
        for (int i = 0; i < alerts; ++i)
          file.append (line (i));
        logged.push_back (std::chrono::duration<double, std::micro> (Clock::now () - start).count () / alerts);
      }
      fs::remove (log);
      HANDLE h = CreateFileW (log.c_str (), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      const auto start = Clock::now ();
      for (int i = 0; i < alerts; ++i)
        {
          const std::string l = line (i);
          DWORD n = 0;
          WriteFile (h, l.data (), static_cast<DWORD> (l.size ()), &n, nullptr);
        }
      bare.push_back (std::chrono::duration<double, std::micro> (Clock::now () - start).count () / alerts);
      CloseHandle (h);
    }
  if (!ok)
    {
      std::fprintf (stderr, "alert_cost_bench: a run did not deliver every alert\n");
      return 1;
    }
  std::printf ("%d alerts x %d rounds, medians, microseconds per alert\n", alerts, rounds);
  std::printf ("%-24s %12s %12s %8s\n", "runner + module +", "AlertLog.dll", "do-nothing", "ratio");
  for (const Case &c : cases)
    std::printf ("%-24s %12.1f %12.1f %8.2f\n", c.name, median (real[c.name]), median (null[c.name]),
                 median (real[c.name]) / median (null[c.name]));
  std::printf ("%-24s %12.2f\n", "LogFile::append, no COM", median (logged));
  std::printf ("%-24s %12.2f   (x %.1f)\n", "bare WriteFile (floor)", median (bare), median (logged) / median (bare));
  return 0;
}
