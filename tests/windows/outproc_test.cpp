// The module against the alert log server out of process: AlertLog.exe
// registered as the class's local server, IAlertLog marshalled by its type
// library, under the platform's COM. Each test reads what reached the log.
#include "Alerts.h"
#include "Hresult.h"
#include "ComOwners.h"
#include "IAlertLog.h"
#include "LogCapture.h"
#include "MadeHandler.h"
#include "Platform.h"
#include "Programs.h"
#include "TempDir.h"
#include "ThreadStart.h"
#include "WaitUntil.h"
#include "ScopedApartment.h"
#include "WindowsOwners.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <windows.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{
  using namespace std::chrono_literals;
  namespace fs = std::filesystem;
  using json = nlohmann::json;

  const std::wstring CLSID_TEXT (ALERTLOG_CLSID_TEXT, ALERTLOG_CLSID_TEXT + sizeof ALERTLOG_CLSID_TEXT - 1);
  const std::wstring IID_TEXT (IALERTLOG_IID_TEXT, IALERTLOG_IID_TEXT + sizeof IALERTLOG_IID_TEXT - 1);
  const std::wstring CLASS_KEY = L"CLSID\\" + CLSID_TEXT;
  // oleaut32's marshaller, which serves interfaces described by a type library.
  const wchar_t TYPE_LIBRARY_MARSHALLER[] = L"{00020424-0000-0000-C000-000000000046}";
  // The server stays this long after its last object, and then some.
  constexpr auto SERVER_ENDS_WITHIN = 15s;

  using programs::bin;

  /// Runs @a program with @a args and waits for it; its exit code.
  DWORD
  run (const fs::path &program, const std::wstring &args)
  {
    DWORD error = 0;
    const DWORD code = programs::run (program, args, &error);
    if (code == 0xFFFFFFFF && error != 0)
      ADD_FAILURE () << "cannot start " << program << ": error " << error;
    return code;
  }

  using programs::processes;

  std::vector<DWORD> servers () { return processes (L"AlertLog.exe"); }

  void
  terminate (const std::vector<DWORD> &ids)
  {
    for (const DWORD id : ids)
      if (const UniqueHandle process{ OpenProcess (PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id) })
        {
          TerminateProcess (process.get (), 9);
          WaitForSingleObject (process.get (), 10000);
        }
  }

  bool
  noServerWithin (std::chrono::milliseconds limit)
  {
    return waitUntil ([] { return servers ().empty (); }, limit, 50ms);
  }

  /// As a crash would end them: no revocation, no clean-up. Wine's rpcss
  /// keeps the class of a killed server registered, and COM then answers
  /// REGDB_E_CLASSNOTREG to every client; Windows drops it. Under Wine the
  /// service is ended too (COM starts it again at its next use).
  void
  killServers ()
  {
    terminate (servers ());
    if (platform::underWine ())
      terminate (processes (L"rpcss.exe"));
  }

  bool
  keyExists (HKEY root, const std::wstring &key)
  {
    UniqueKey k;
    return RegOpenKeyExW (root, key.c_str (), 0, KEY_READ, k.put ()) == ERROR_SUCCESS;
  }

  std::wstring
  value (HKEY root, const std::wstring &key, const wchar_t *name = nullptr)
  {
    wchar_t text[1024] = L"";
    DWORD bytes = sizeof text;
    RegGetValueW (root, key.c_str (), name, RRF_RT_REG_SZ, nullptr, text, &bytes);
    return text;
  }

  using programs::serverDll;

  std::wstring
  quoted (const std::string &path)
  {
    return L"\"" + fs::path (path).wstring () + L"\"";
  }

  struct Delivered
  {
    int result = -1;
    std::vector<LogLine> lines;
  };

  /// handle_event on a host thread of its own, in @a start's apartment.
  Delivered
  deliver (EventHandler &handler, const AlertFields &fields, ThreadStart start = ThreadStart::Outside)
  {
    Delivered d;
    std::thread host ([&] {
      const StartedIn joined (start);
      platform::threadCodePage (platform::CodePage::Western);
      LogCapture capture;
      d.result = handler.handle_event (makeAlert (fields));
      d.lines = capture.lines;
    });
    host.join ();
    return d;
  }

  AlertFields
  alert (const std::string &first)
  {
    AlertFields f;
    f.firstText = first;
    return f;
  }

  /// AlertLog.exe registered as the class's server, writing into a log of
  /// the suite's own; what each test finds is what reached the log during it.
  class LocalServer : public ::testing::Test
  {
  public:
    static void
    SetUpTestSuite ()
    {
      dir_ = new TempDir ("outproc");
      log_ = dir_->path ("alerts.jsonl");
      registerServer ();
    }

    static void
    TearDownTestSuite ()
    {
      EXPECT_EQ (run (exe (), L"/UnregServer"), 0u);
      EXPECT_TRUE (noServerWithin (SERVER_ENDS_WITHIN));
      EXPECT_FALSE (keyExists (HKEY_CLASSES_ROOT, CLASS_KEY)) << "the class key is left";
      delete dir_;
    }

    static fs::path exe () { return bin () / L"AlertLog.exe"; }

    /// Registers @a program (the built server unless said) with this suite's
    /// log; a server still running with other settings is waited for.
    static void
    registerServer (const fs::path &program = exe (), const std::string &log = log_)
    {
      if (!noServerWithin (SERVER_ENDS_WITHIN))
        killServers ();
      ASSERT_EQ (run (program, L"/RegServer /LogFile " + quoted (log)), 0u);
    }

  protected:
    void SetUp () override { this->seen_ = lines ().size (); }

    static std::vector<std::string>
    lines ()
    {
      std::vector<std::string> all;
      std::ifstream in (log_, std::ios::binary);
      for (std::string line; std::getline (in, line);)
        all.push_back (line);
      return all;
    }

    /// The lines written since the test began, parsed.
    std::vector<json>
    newLines () const
    {
      const std::vector<std::string> all = lines ();
      std::vector<json> fresh;
      for (size_t i = this->seen_; i < all.size (); ++i)
        fresh.push_back (json::parse (all[i]));
      return fresh;
    }

    /// How often @a first stands in the log (the suite's, unless said) as an alert's firstText.
    static int
    count (const std::string &first, const std::string &log = log_)
    {
      int n = 0;
      std::ifstream in (log, std::ios::binary);
      for (std::string line; std::getline (in, line);)
        n += json::parse (line).value ("firstText", "") == first ? 1 : 0;
      return n;
    }

    MadeHandler made;
    EventHandler &handler () { return this->made.handler (); }

    static TempDir *dir_;
    static std::string log_;

  private:
    size_t seen_ = 0;
  };

  TempDir *LocalServer::dir_ = nullptr;
  std::string LocalServer::log_;

  /// The module's line for a failed COM step, with any failure code.
  std::regex
  com_line (const std::string &step)
  {
    return std::regex ("\\(\\d+\\)\\[[-0-9: .]+\\] \\[LM_DEBUG\\]  " + step + "8[0-9a-f]{7}\n");
  }

  std::regex
  creation_line ()
  {
    return com_line ("CoCreateInstance failedrc=");
  }

  // ---- registration ----------------------------------------------------

  TEST_F (LocalServer, RegistersItsFormAndTheMarshaller)
  {
    EXPECT_EQ (value (HKEY_CLASSES_ROOT, CLASS_KEY + L"\\LocalServer32"), L"\"" + exe ().wstring () + L"\"");
    // What an installer looks for to keep this form.
    EXPECT_EQ (value (HKEY_CLASSES_ROOT, CLASS_KEY + L"\\LocalServer32", L"ServerExecutable"), exe ().wstring ());
    EXPECT_FALSE (keyExists (HKEY_CLASSES_ROOT, CLASS_KEY + L"\\InprocServer32"));
    EXPECT_EQ (value (HKEY_CLASSES_ROOT, L"Interface\\" + IID_TEXT + L"\\ProxyStubClsid32"), TYPE_LIBRARY_MARSHALLER);
  }

  TEST_F (LocalServer, TheOtherFormsUnregistrationLeavesItAlone)
  {
    // What `regsvr32 /u AlertLog.dll` does: the DLL is not the registered form.
    ASSERT_HR (serverDll ("DllUnregisterServer"), S_OK);
    EXPECT_TRUE (keyExists (HKEY_CLASSES_ROOT, CLASS_KEY + L"\\LocalServer32"));
    EXPECT_EQ (deliver (this->handler (), alert ("after the DLL's unregistration")).result, 1);
    EXPECT_EQ (count ("after the DLL's unregistration"), 1);
  }

  TEST_F (LocalServer, RegisteringTheDllTakesTheClassAndBack)
  {
    ASSERT_HR (serverDll ("DllRegisterServer"), S_OK);
    EXPECT_TRUE (keyExists (HKEY_CLASSES_ROOT, CLASS_KEY + L"\\InprocServer32"));
    EXPECT_FALSE (keyExists (HKEY_CLASSES_ROOT, CLASS_KEY + L"\\LocalServer32"));
    registerServer ();
    EXPECT_FALSE (keyExists (HKEY_CLASSES_ROOT, CLASS_KEY + L"\\InprocServer32"));
    EXPECT_TRUE (keyExists (HKEY_CLASSES_ROOT, CLASS_KEY + L"\\LocalServer32"));
  }

  TEST (LocalServerCommandLine, RefusesWhatItDoesNotKnow)
  {
    for (const wchar_t *args : { L"", L"/Bogus", L"/RegServer /LogFile", L"/RegServer /Sync extra", L"/UnregServer x" })
      EXPECT_EQ (run (bin () / L"AlertLog.exe", args), 2u) << fs::path (args).string ();
  }

  // ---- delivery ----------------------------------------------------------

  struct Row
  {
    const char *name;
    AlertFields fields;
    std::string third, list, second, first;
  };

  AlertFields
  fields (std::uint16_t s, std::int32_t l, std::string first, std::string second, std::string third,
          std::vector<std::string> list)
  {
    AlertFields f;
    f.shortValue = s;
    f.longValue = l;
    f.firstText = std::move (first);
    f.secondText = std::move (second);
    f.thirdText = std::move (third);
    f.textList = std::move (list);
    return f;
  }

  const Row ROWS[] = {
    { "ValuesAndOrder", fields (65535, -2147483647 - 1, "one", "two", "three", { "listed", "second entry" }),
      "three", "listed", "two", "one" },
    { "EmptyList", fields (1, 2, "a", "b", "c", {}), "c", "", "b", "a" },
    { "EmptyTexts", fields (0, 0, "", "", "", { "" }), "", "", "", "" },
    { "EmbeddedNulCutsTheText", fields (1, 2, std::string ("ab\0cd", 5), "b", std::string ("\0c", 2),
                                        { std::string ("l\0m", 3) }),
      "", "l", "b", "ab" },
    { "FormatDirectivesAndControls", fields (1, 2, "%s %n %p %x %@", "\x01\x1b[31m\x7f", "\t\r\n", { "%n%n%n" }),
      "\t\r\n", "%n%n%n", "\x01\x1b[31m\x7f", "%s %n %p %x %@" },
    // The host thread's code page (Windows-1252 under Wine's default) to UTF-8.
    { "NonAscii", fields (7, -7, "caf\xE9", "\x80", "x", { "y" }), "x", "y", "\xE2\x82\xAC", "caf\xC3\xA9" },
  };

  class Rows : public LocalServer, public ::testing::WithParamInterface<std::tuple<Row, ThreadStart>>
  {
  };

  void PrintTo (const std::tuple<Row, ThreadStart> &p, std::ostream *os) { *os << std::get<0> (p).name; }

  TEST_P (Rows, ReachTheLogAsSent)
  {
    const Row &row = std::get<0> (GetParam ());
    const Delivered d = deliver (this->handler (), row.fields, std::get<1> (GetParam ()));
    EXPECT_EQ (d.result, 1);
    EXPECT_TRUE (d.lines.empty ()) << d.lines[0].text;
    const std::vector<json> fresh = this->newLines ();
    ASSERT_EQ (fresh.size (), 1u);
    const json &line = fresh[0];
    EXPECT_EQ (line["shortValue"], row.fields.shortValue);
    EXPECT_EQ (line["longValue"], row.fields.longValue);
    EXPECT_EQ (line["thirdText"], row.third);
    EXPECT_EQ (line["listText"], row.list);
    EXPECT_EQ (line["secondText"], row.second);
    EXPECT_EQ (line["firstText"], row.first);
  }

  INSTANTIATE_TEST_SUITE_P (Table, Rows, ::testing::Combine (::testing::ValuesIn (ROWS),
    ::testing::Values (ThreadStart::Outside, ThreadStart::InMTA, ThreadStart::InSTA)),
    [] (const ::testing::TestParamInfo<std::tuple<Row, ThreadStart>> &i) {
      return std::string (std::get<0> (i.param).name) + "_" + name (std::get<1> (i.param));
    });

  /// A host process, the runner, on alerts of its own, started with its
  /// output in files; ended by force when it outlives its deadline.
  class Host
  {
  public:
    Host (const std::string &name, int alerts, const std::string &folder)
      : name_ (name), folder_ (folder), alerts_ (alerts)
    {
      std::ofstream in (this->file (".jsonl"), std::ios::binary);
      for (int i = 0; i < alerts; ++i)
        in << json ({ { "shortValue", 2 }, { "longValue", i }, { "firstText", name + "-" + std::to_string (i) },
                      { "secondText", "" }, { "thirdText", "" }, { "textList", json::array () } })
                .dump ()
           << '\n';
    }
    Host (const Host &) = delete;
    Host &operator= (const Host &) = delete;
    ~Host () { this->end (); }

    /// Runs it with @a threads threads in @a apartment (none, mta, sta).
    bool
    start (int threads, const std::wstring &apartment)
    {
      SECURITY_ATTRIBUTES inherited{ sizeof (SECURITY_ATTRIBUTES), nullptr, TRUE };
      const auto output = [&] (const char *suffix) {
        return CreateFileW (fs::path (this->file (suffix)).c_str (), GENERIC_WRITE, FILE_SHARE_READ, &inherited,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      };
      const UniqueFileHandle in (CreateFileW (L"NUL", GENERIC_READ, FILE_SHARE_READ, &inherited, OPEN_EXISTING, 0, nullptr));
      const UniqueFileHandle out (output (".out")), err (output (".err"));
      STARTUPINFOW si{};
      si.cb = sizeof si;
      si.dwFlags = STARTF_USESTDHANDLES;
      si.hStdInput = in.get ();
      si.hStdOutput = out.get ();
      si.hStdError = err.get ();
      std::wstring line = L"\"" + (bin () / L"tolm-host.exe").wstring () + L"\" -q -t " + std::to_wstring (threads)
                          + L" -A " + apartment + L" -f \"" + (bin () / L"svc.conf").wstring () + L"\" "
                          + fs::path (this->file (".jsonl")).wstring ();
      PROCESS_INFORMATION pi{};
      const bool started = CreateProcessW (nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr,
                                           fs::path (this->folder_).c_str (), &si, &pi);
      if (!started)
        return false;
      const UniqueHandle thread (pi.hThread);
      this->process_.reset (pi.hProcess);
      return true;
    }

    bool running () const { return this->process_ && WaitForSingleObject (this->process_.get (), 0) == WAIT_TIMEOUT; }

    /// Ends it by force if it still runs: then it hung.
    void
    end ()
    {
      if (!this->running ())
        return;
      this->hung_ = true;
      TerminateProcess (this->process_.get (), 9);
      WaitForSingleObject (this->process_.get (), 10000);
    }

    /// Whether it ended by itself with 0 and every alert delivered.
    bool
    clean () const
    {
      return !this->hung_ && this->exitCode () == 0 && this->delivered () == this->alerts ();
    }

    /// How it ended, for the record.
    std::string
    outcome () const
    {
      if (this->hung_)
        return this->name_ + ": hung, ended by force";
      std::ifstream err (this->file (".err"), std::ios::binary);
      std::string failures, line;
      while (failures.size () < 200 && std::getline (err, line))
        failures += " " + line.substr (line.find (']') + 1);
      char code[16];
      std::snprintf (code, sizeof code, "%08lx", static_cast<unsigned long> (this->exitCode ()));
      return this->name_ + ": exit " + code + ", delivered " + std::to_string (this->delivered ()) + " of "
             + std::to_string (this->alerts ()) + failures;
    }

    /// The runner's count of delivered alerts, -1 without its summary.
    int
    delivered () const
    {
      std::ifstream out (this->file (".out"), std::ios::binary);
      const std::string text ((std::istreambuf_iterator<char> (out)), std::istreambuf_iterator<char> ());
      std::smatch m;
      return std::regex_search (text, m, std::regex ("delivered: +([0-9]+)")) ? std::stoi (m[1]) : -1;
    }

    int alerts () const { return this->alerts_; }

    const std::string &name () const { return this->name_; }

  private:
    std::string file (const char *suffix) const { return this->folder_ + "\\" + this->name_ + suffix; }

    DWORD
    exitCode () const
    {
      DWORD code = 0xFFFFFFFF;
      GetExitCodeProcess (this->process_.get (), &code);
      return code;
    }

    const std::string name_, folder_;
    const int alerts_;
    UniqueHandle process_;
    bool hung_ = false;
  };

  // Three hosts start at once, unprimed, each with two threads in its own
  // apartment kind: one server for all of them, writing the log it was
  // registered with, and gone after the last object. Wine's rpcss starts a
  // server for each activation that comes while the first is starting, and
  // its COM then crashes, hangs or fails a call now and then; that is
  // recorded as a known difference, and only what must hold even so is
  // checked there: no alert twice, and every one a host counted is logged.
  TEST_F (LocalServer, ServesHostsThatStartAtOnceAndEndsAfterItsLastObject)
  {
    const bool wine = platform::underWine ();
    const std::string clientLog = dir_->path ("not-the-servers.jsonl");
    ASSERT_TRUE (SetEnvironmentVariableW (L"ALERTLOG_FILE", fs::path (clientLog).c_str ()));
    const std::wstring apartments[] = { L"none", L"mta", L"sta" };
    std::vector<std::unique_ptr<Host>> hosts;
    for (const std::wstring &apartment : apartments)
      hosts.push_back (std::make_unique<Host> ("at-once-" + fs::path (apartment).string (), 300, dir_->path ()));
    for (size_t h = 0; h < hosts.size (); ++h)
      ASSERT_TRUE (hosts[h]->start (2, apartments[h])) << hosts[h]->name ();
    SetEnvironmentVariableW (L"ALERTLOG_FILE", nullptr);

    std::set<DWORD> started;
    const auto deadline = std::chrono::steady_clock::now () + 60s;
    while (std::any_of (hosts.begin (), hosts.end (), [] (const auto &h) { return h->running (); })
           && std::chrono::steady_clock::now () < deadline)
      {
        for (const DWORD id : servers ())
          started.insert (id);
        std::this_thread::sleep_for (20ms);
      }
    bool allClean = true;
    for (const auto &h : hosts)
      h->end ();
    // A debugger Wine started for a crashed host would outlive the test.
    if (wine)
      terminate (processes (L"winedbg.exe"));
    for (const auto &h : hosts)
      {
        allClean = allClean && h->clean ();
        if (!wine)
          EXPECT_TRUE (h->clean ()) << h->outcome ();
        else if (!h->clean ())
          {
            std::cout << "known Wine difference: " << h->outcome () << std::endl;
            RecordProperty ("wine_" + h->name (), h->outcome ());
          }
      }
    RecordProperty ("servers_started", static_cast<int> (started.size ()));
    if (wine)
      EXPECT_GT (started.size (), 1u) << "known difference no longer seen: one server for activations at once";
    else
      EXPECT_EQ (started.size (), 1u) << "one server for every caller";

    // What must hold on any platform: each line whole, each alert at most
    // once, and every alert a host counted as delivered in the server's log.
    std::map<std::string, int> times;
    for (const std::string &line : lines ())
      {
        const json parsed = json::parse (line, nullptr, false);
        ASSERT_FALSE (parsed.is_discarded ()) << line;
        ++times[parsed.value ("firstText", "")];
      }
    for (const auto &h : hosts)
      {
        int logged = 0;
        for (int i = 0; i < h->alerts (); ++i)
          {
            const auto found = times.find (h->name () + "-" + std::to_string (i));
            const int n = found == times.end () ? 0 : found->second;
            EXPECT_LE (n, 1) << h->name () << " " << i;
            logged += n;
          }
        EXPECT_GE (logged, h->delivered ()) << h->outcome ();
      }
    EXPECT_FALSE (fs::exists (clientLog)) << "the server took its log from a client's environment";

    // Nothing of the alerts is held: no object, no lock keeps it. A server
    // whose client crashed or was ended is one more of Wine's differences.
    const bool ended = noServerWithin (SERVER_ENDS_WITHIN);
    if (wine && !allClean && !ended)
      {
        std::cout << "known Wine difference: a server outlived its crashed or hung client" << std::endl;
        killServers ();
      }
    else
      EXPECT_TRUE (ended);
  }

  // A client that comes as the server ends its linger is served: by it, or,
  // once the class is suspended, by the next server COM starts.
  TEST_F (LocalServer, AClientComingAsItsLingerEndsIsServed)
  {
    const auto name = [] (int round) {
      char text[32];
      std::snprintf (text, sizeof text, "linger's end %02d", round);
      return std::string (text);
    };
    for (int round = 0; round < 24; ++round)
      {
        const Delivered d = deliver (this->handler (), alert (name (round)), ThreadStart::InMTA);
        EXPECT_EQ (d.result, 1) << round << ": " << (d.lines.empty () ? std::string () : d.lines[0].text);
        // From just before the linger's end (3 s after the last object went) to just after it.
        std::this_thread::sleep_for (2900ms + round * 10ms);
      }
    for (int round = 0; round < 24; ++round)
      EXPECT_EQ (count (name (round)), 1) << round;
  }

  // A client's lock keeps the server past its linger; its unlock lets it end.
  TEST_F (LocalServer, ALockKeepsItRunning)
  {
    {
      const ScopedApartment mta (COINIT_MULTITHREADED);
      ASSERT_HR (mta.result (), S_OK);
      ComPtr<IClassFactory> factory;
      ASSERT_EQ (CoGetClassObject (CLSID_AlertLog, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, factory.put_void ()),
                 S_OK);
      // Wine's proxy of IClassFactory answers LockServer with E_NOTIMPL without
      // calling the server.
      const HRESULT locked = factory->LockServer (TRUE);
      EXPECT_WINDOWS_EQ (platform::underWine (), S_OK, locked);
      if (locked == S_OK)
        {
          std::this_thread::sleep_for (6s);  // twice the linger
          EXPECT_FALSE (servers ().empty ()) << "ended while locked";
          EXPECT_HR (factory->LockServer (FALSE), S_OK);
        }
    }
    EXPECT_TRUE (noServerWithin (SERVER_ENDS_WITHIN));
  }

  // An in-process server of the apartment model, created from the MTA, lives
  // in a single-threaded apartment of COM's and is reached through the same
  // marshaller.
  TEST_F (LocalServer, AnMTACallerReachesAnApartmentModelDll)
  {
    ASSERT_TRUE (SetEnvironmentVariableW (L"ALERTLOG_FILE", fs::path (log_).c_str ()));
    ASSERT_HR (serverDll ("DllRegisterServer"), S_OK);
    {
      UniqueKey k;
      ASSERT_EQ (RegOpenKeyExW (HKEY_CLASSES_ROOT, (CLASS_KEY + L"\\InprocServer32").c_str (), 0, KEY_SET_VALUE, k.put ()),
                 ERROR_SUCCESS);
      const wchar_t apartment[] = L"Apartment";
      RegSetValueExW (k.get (), L"ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE *> (apartment), sizeof apartment);
    }
    const Delivered d = deliver (this->handler (), alert ("from the MTA to an STA"), ThreadStart::InMTA);
    EXPECT_HR (serverDll ("DllUnregisterServer"), S_OK);
    registerServer ();
    EXPECT_EQ (d.result, 1);
    EXPECT_TRUE (d.lines.empty ()) << d.lines[0].text;
    EXPECT_EQ (count ("from the MTA to an STA"), 1);
  }

  // ---- following its registration ----------------------------------------

  // A server left running, by a host that goes on or by one that crashed,
  // never writes on into a log it is no longer registered with.
  TEST_F (LocalServer, TakesANewLogFileAtTheNextAlert)
  {
    ASSERT_EQ (deliver (this->handler (), alert ("to the first log")).result, 1);
    const std::vector<DWORD> running = servers ();
    ASSERT_EQ (running.size (), 1u);
    const std::string other = dir_->path ("other.jsonl");
    // Registered again while it runs, without waiting for its end.
    ASSERT_EQ (run (exe (), L"/RegServer /LogFile " + quoted (other)), 0u);
    // Alerts, as a busy host sends them, until one reaches the new log.
    int sent = 0;
    bool landed = false;
    for (const auto end = std::chrono::steady_clock::now () + 10s; !landed && std::chrono::steady_clock::now () < end;)
      {
        ASSERT_EQ (deliver (this->handler (), alert ("moving " + std::to_string (sent))).result, 1);
        landed = count ("moving " + std::to_string (sent++), other) == 1;
      }
    const std::vector<DWORD> after = servers ();
    registerServer ();
    ASSERT_TRUE (landed) << "the running server never took the new log";
    EXPECT_EQ (after, running) << "not the server that was running";
    // Each alert once: in the old log up to the change, then in the new one.
    for (int i = 0; i + 1 < sent; ++i)
      EXPECT_EQ (count ("moving " + std::to_string (i)), 1) << i;
    EXPECT_EQ (count ("moving " + std::to_string (sent - 1)), 0);
  }

  // /UnregServer while a host goes on sending: the server takes no new
  // client and ends once idle, instead of serving on unregistered.
  TEST_F (LocalServer, UnregisteredWhileBusyEndsOnceIdle)
  {
    ASSERT_EQ (deliver (this->handler (), alert ("before unregistering")).result, 1);
    std::atomic<bool> stop{ false };
    std::vector<int> results;
    std::thread host ([&] {
      for (int i = 0; !stop; ++i)
        results.push_back (deliver (this->handler (), alert ("while unregistering " + std::to_string (i))).result);
    });
    std::this_thread::sleep_for (1s);
    EXPECT_EQ (run (exe (), L"/UnregServer"), 0u);
    const bool ended = noServerWithin (10s);
    std::this_thread::sleep_for (500ms);
    stop = true;
    host.join ();
    registerServer ();
    EXPECT_TRUE (ended) << "still serving, unregistered";
    // What the host counted as delivered is in the log, once; the rest failed at creation.
    ASSERT_FALSE (results.empty ());
    for (size_t i = 0; i < results.size (); ++i)
      EXPECT_EQ (count ("while unregistering " + std::to_string (i)), results[i]) << i;
    EXPECT_EQ (results.back (), 0) << "still delivered after the server's end";
  }

  // ---- the server's failures ---------------------------------------------

  TEST_F (LocalServer, KilledBetweenTwoAlertsIsStartedAgain)
  {
    ASSERT_EQ (deliver (this->handler (), alert ("before the kill")).result, 1);
    ASSERT_FALSE (servers ().empty ());
    killServers ();
    const Delivered d = deliver (this->handler (), alert ("after the kill"));
    EXPECT_EQ (d.result, 1);
    EXPECT_TRUE (d.lines.empty ()) << d.lines[0].text;
    EXPECT_EQ (count ("before the kill"), 1);
    EXPECT_EQ (count ("after the kill"), 1);
  }

  // The log is a pipe that nobody reads: the server's write waits, with the
  // call in flight, until the server is killed.
  TEST_F (LocalServer, KilledInTheMiddleOfACall)
  {
    const std::wstring pipe = L"\\\\.\\pipe\\alertlog-test-" + std::to_wstring (GetCurrentProcessId ());
    UniqueFileHandle reader (CreateNamedPipeW (pipe.c_str (), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
                                               PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr));
    ASSERT_TRUE (reader);
    const UniqueHandle event (CreateEventW (nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED connected{};
    connected.hEvent = event.get ();
    const bool early = !ConnectNamedPipe (reader.get (), &connected) && GetLastError () == ERROR_PIPE_CONNECTED;
    registerServer (exe (), fs::path (pipe).string ());
    Delivered stuck;
    std::thread host ([&] {
      stuck = deliver (this->handler (), alert ("stuck " + std::string (256 * 1024, 'x')));
    });
    // The server opened its log, and its write fills the pipe.
    const bool opened = early || WaitForSingleObject (connected.hEvent, 30000) == WAIT_OBJECT_0;
    std::this_thread::sleep_for (500ms);
    killServers ();
    host.join ();
    reader.reset ();
    registerServer ();
    ASSERT_TRUE (opened) << "the server never opened the pipe";
    // The call failed after creation and query: the alert was not logged.
    EXPECT_EQ (stuck.result, 0);
    ASSERT_EQ (stuck.lines.size (), 1u);
    EXPECT_TRUE (std::regex_match (stuck.lines[0].text, com_line ("LogAlert failed rc="))) << stuck.lines[0].text;
    // The host goes on.
    const Delivered next = deliver (this->handler (), alert ("after the stuck call"));
    EXPECT_EQ (next.result, 1);
    EXPECT_EQ (count ("after the stuck call"), 1);
  }

  // Started by COM, the server has no console: what it has to say about its
  // log goes beside the log.
  TEST_F (LocalServer, SaysWhatFailsBesideItsLog)
  {
    const std::string folder = dir_->path ("a-folder");
    fs::create_directory (folder);
    registerServer (exe (), folder);
    const Delivered d = deliver (this->handler (), alert ("into a folder"));
    EXPECT_EQ (d.result, 0);  // not logged
    ASSERT_EQ (d.lines.size (), 1u);
    EXPECT_TRUE (std::regex_match (d.lines[0].text, com_line ("LogAlert failed rc="))) << d.lines[0].text;
    registerServer ();  // after the server's end
    std::ifstream in (folder + ".errors");
    const std::string text ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char> ());
    EXPECT_NE (text.find ("alertlog: cannot write " + folder + ": "), std::string::npos) << text;
    EXPECT_NE (text.find ("; 1 line(s) waiting, 0 dropped"), std::string::npos) << text;
    EXPECT_NE (text.find ("alertlog: 1 line(s) never written to " + folder), std::string::npos) << text;
  }

  TEST_F (LocalServer, MissingExecutableFailsTheCreation)
  {
    TempDir elsewhere ("outproc-missing");
    const fs::path copy = fs::path (elsewhere.path ()) / L"AlertLog.exe";
    ASSERT_TRUE (fs::copy_file (exe (), copy));
    registerServer (copy);
    fs::remove (copy);
    const Delivered d = deliver (this->handler (), alert ("nowhere to go"));
    registerServer ();
    EXPECT_EQ (d.result, 0);
    ASSERT_EQ (d.lines.size (), 1u);
    EXPECT_EQ (d.lines[0].priority, LM_DEBUG);
    EXPECT_TRUE (std::regex_match (d.lines[0].text, creation_line ())) << d.lines[0].text;
    EXPECT_EQ (count ("nowhere to go"), 0);
  }
}
