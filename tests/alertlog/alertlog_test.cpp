// The alert log server, activated through the stand-in's registry as the module activates it.
#include "IAlertLog.h"
#include "Hresult.h"
#include "TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <dlfcn.h>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The server's fdatasync, failing when a child of this test is told to (the
// program exports it, so the server library loaded later takes this one).
extern "C" __attribute__ ((visibility ("default"))) int
fdatasync (int fd)
{
  // Only the variable's presence counts, not its value. It is looked up on every call, so a
  // process without it syncs as usual.
  if (std::getenv ("ALERTLOG_TEST_SYNC_FAILS") != nullptr)
    {
      // EIO is what the child's message words as "Input/output error", the text
      // ComeFromTheHostsEnvironment looks for.
      errno = EIO;
      return -1;
    }
  // Straight to the kernel: calling fdatasync by name here would call this same function again
  // without end.
  return static_cast<int> (::syscall (SYS_fdatasync, fd));
}

namespace
{
  /// A BSTR owned for one scope.
  struct Text
  {
    // The length is passed along, so a NUL inside does not end the text: u"nul\0inside" stays 10
    // units. A lone surrogate goes through as it is, too.
    explicit Text (const std::u16string &s) : b (SysAllocStringLen (s.data (), static_cast<UINT> (s.size ()))) {}
    ~Text () { SysFreeString (b); }
    BSTR b;
  };

  /// The server names its file once per process: one folder for every test
  /// of the process, the file emptied (not replaced) for each.
  const TempDir &
  folder ()
  {
    // Made at the first call and kept until the process ends, so the path given to the server
    // stays true for every later test.
    static const TempDir dir ("alertlog_test");
    return dir;
  }

  // Each test starts with an empty file and one live object in log_. A test that releases log_
  // itself must set it to null, or TearDown releases it a second time.
  class AlertLogServer : public ::testing::Test
  {
  protected:
    void SetUp () override
    {
      // Made anew for each test, because some tests remove the folder to provoke a failure.
      std::filesystem::create_directories (folder ().path ("logs"));
      this->path_ = folder ().path ("logs") + "/alerts.jsonl";
      // Opening to append creates a missing file and leaves an existing one in place; resize_file
      // then needs a file that exists.
      std::ofstream (this->path_, std::ios::app).close ();
      std::filesystem::resize_file (this->path_, 0);
      // Must come before create (): the server takes its settings once a process, so a later
      // change would not reach it.
      setenv ("ALERTLOG_FILE", this->path_.c_str (), 1);
      ASSERT_HR (CoInitializeEx (nullptr, COINIT_MULTITHREADED), S_OK);
      this->log_ = this->create ();
      ASSERT_NE (this->log_, nullptr);
    }

    void TearDown () override
    {
      // Null when SetUp failed early or the test released the object itself. The release comes
      // before CoUninitialize, while COM is still up for this thread.
      if (this->log_)
        this->log_->Release ();
      CoUninitialize ();
    }

    // Static, so that a thread can make an object of its own without the fixture. The caller owns
    // the one reference; on failure the result is null and the test is marked as failed, but goes
    // on.
    static IAlertLog *
    create ()
    {
      IAlertLog *log = nullptr;
      EXPECT_EQ (CoCreateInstance (CLSID_AlertLog, nullptr, CLSCTX_ALL, IID_IAlertLog,
                                   reinterpret_cast<void **> (&log)), S_OK);
      return log;
    }

    // Reads the whole file afresh on each call, in the order written, so a test calls it once its
    // writes are done.
    std::vector<nlohmann::json>
    lines () const
    {
      std::vector<nlohmann::json> out;
      std::ifstream in (this->path_);
      for (std::string line; std::getline (in, line);)
        out.push_back (nlohmann::json::parse (line));  // throws on a torn or bad line
      return out;
    }

    std::string path_;
    IAlertLog *log_ = nullptr;
  };
}

TEST_F (AlertLogServer, OneLinePerAlertWithEveryValueByName)
{
  // LogAlert takes the texts as third, list, second, first, not in the order of the line's keys.
  // Four different texts make a swapped pair show.
  Text third (u"third"), list (u"list"), second (u"second"), first (u"first");
  const auto before = std::chrono::system_clock::now ();
  ASSERT_HR (this->log_->LogAlert (65535, -1, third.b, list.b, second.b, first.b), S_OK);
  const auto after = std::chrono::system_clock::now ();
  ASSERT_HR (this->log_->LogAlert (0, 2147483647, third.b, list.b, second.b, first.b), S_OK);
  ASSERT_HR (this->log_->LogAlert (0, -2147483647 - 1, third.b, list.b, second.b, first.b), S_OK);
  const std::vector<nlohmann::json> lines = this->lines ();
  ASSERT_EQ (lines.size (), 3u);
  const nlohmann::json &a = lines[0];
  EXPECT_EQ (a["shortValue"], 65535);
  EXPECT_EQ (a["longValue"], -1);
  EXPECT_EQ (a["thirdText"], "third");
  EXPECT_EQ (a["listText"], "list");
  EXPECT_EQ (a["secondText"], "second");
  EXPECT_EQ (a["firstText"], "first");
  const std::string time = a["time"];
  // Fatal on a mismatch, because the fixed offsets below hold only for this form: in
  // 2026-12-23T21:49:44.123Z the hour is at 11 and the milliseconds at 20.
  ASSERT_TRUE (std::regex_match (time, std::regex ("\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3}Z"))) << time;
  // UTC, to the millisecond, taken during the call.
  std::tm utc{};
  // std::tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11.
  utc.tm_year = std::stoi (time.substr (0, 4)) - 1900;
  utc.tm_mon = std::stoi (time.substr (5, 2)) - 1;
  utc.tm_mday = std::stoi (time.substr (8, 2));
  utc.tm_hour = std::stoi (time.substr (11, 2));
  utc.tm_min = std::stoi (time.substr (14, 2));
  utc.tm_sec = std::stoi (time.substr (17, 2));
#if defined (_WIN32)
  const std::time_t seconds = _mkgmtime (&utc);
#else
  // timegm reads the fields as UTC; mktime would shift them by the host's zone.
  const std::time_t seconds = timegm (&utc);
#endif
  const auto stamped = std::chrono::system_clock::from_time_t (seconds) + std::chrono::milliseconds (std::stoi (time.substr (20, 3)));
  // The stamp is cut to the millisecond, so the lower bound must be as well: a call begun at
  // 44.1239 s is stamped 44.123, which is before the uncut time. The upper bound needs no cut,
  // since cutting only makes the stamp earlier.
  EXPECT_GE (stamped, std::chrono::time_point_cast<std::chrono::milliseconds> (before));
  EXPECT_LE (stamped, after);
  EXPECT_EQ (lines[1]["longValue"], 2147483647);
  EXPECT_EQ (lines[2]["longValue"], -2147483647 - 1);
  // One writer, its lines numbered one after the other.
  const std::string writer = a["writer"];
  EXPECT_TRUE (std::regex_match (writer, std::regex ("[0-9a-f]{16}"))) << writer;
  // Counted from the first line's own number: if that is 5, the next two must be 6 and 7. No fixed
  // start is expected, as other tests in this process log too.
  for (size_t i = 1; i < lines.size (); ++i)
    {
      EXPECT_EQ (lines[i]["writer"], writer);
      EXPECT_EQ (lines[i]["seq"].get<std::uint64_t> (), a["seq"].get<std::uint64_t> () + i);
    }
  // The keys in the order readers see them.
  std::ifstream in (this->path_);
  std::string raw;
  std::getline (in, raw);
  const char *const keys[] = { "time", "shortValue", "longValue", "firstText", "secondText", "thirdText", "listText",
                               "writer", "seq" };
  // Each search starts where the last key was found, so a key standing before its predecessor is
  // not found and fails the test.
  size_t at = 0;
  for (const char *key : keys)
    {
      const size_t found = raw.find (std::string ("\"") + key + "\":", at);
      ASSERT_NE (found, std::string::npos) << key << " missing or out of order: " << raw;
      at = found;
    }
  // Compares the stretch from shortValue up to the comma before writer, byte for byte. The time,
  // writer and seq around it differ from run to run.
  EXPECT_EQ (raw.substr (raw.find ("\"shortValue\""), raw.find (",\"writer\"") - raw.find ("\"shortValue\"")),
             "\"shortValue\":65535,\"longValue\":-1,\"firstText\":\"first\",\"secondText\":\"second\","
             "\"thirdText\":\"third\",\"listText\":\"list\"");
}

TEST_F (AlertLogServer, TextsOfAnyKindStayOneLineAndComeBackUnchanged)
{
  struct Row
  {
    std::u16string in;
    std::string out;
  } rows[] = {
    { u"two\nlines\r\n", "two\nlines\r\n" },
    { u"\"quoted\" \\ back\tslash", "\"quoted\" \\ back\tslash" },
    { u"caf\u00E9 \u4E2D \U0001F600", "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80" },
    { std::u16string (u"nul\0inside", 10), std::string ("nul\0inside", 10) },
    { std::u16string (1, char16_t (0xD800)) + u"x", "\xEF\xBF\xBDx" },  // unpaired surrogate
    { u"%s %n %p %x %@", "%s %n %p %x %@" },
    { u"\b\f\x1b[0m\x7f", "\b\f\x1b[0m\x7f" },
  };
  for (const Row &r : rows)
    {
      // One call a row with the same text in all four places, so line i of the file belongs to row
      // i.
      Text t (r.in);
      ASSERT_HR (this->log_->LogAlert (1, 1, t.b, t.b, t.b, t.b), S_OK);
    }
  // A null BSTR reads as the empty string.
  ASSERT_HR (this->log_->LogAlert (1, 1, nullptr, nullptr, nullptr, nullptr), S_OK);

  const std::vector<nlohmann::json> lines = this->lines ();
  ASSERT_EQ (lines.size (), std::size (rows) + 1);
  // The rows' lines come first; the one extra line, from the null texts, is checked after the
  // loop.
  for (size_t i = 0; i < std::size (rows); ++i)
    for (const char *field : { "firstText", "secondText", "thirdText", "listText" })
      EXPECT_EQ (lines[i][field].get<std::string> (), rows[i].out) << i << " " << field;
  EXPECT_EQ (lines.back ()["firstText"], "");
  // Written as nlohmann::json writes it, so that lines read the same as before.
  std::ifstream in (this->path_);
  // ordered_json keeps the keys as they were read. Plain json would sort them, and the dump would
  // differ from the line even when the line is right.
  for (std::string raw; std::getline (in, raw);)
    EXPECT_EQ (nlohmann::ordered_json::parse (raw).dump (), raw);
  // Backspace, form feed and ESC as JSON's escapes; DEL as it is.
  std::ifstream again (this->path_);
  // Looked for in the raw bytes, because parsing turns the escapes back into characters and hides
  // how they were written.
  std::string all ((std::istreambuf_iterator<char> (again)), std::istreambuf_iterator<char> ());
  EXPECT_NE (all.find ("\"firstText\":\"\\b\\f\\u001b[0m\x7f\""), std::string::npos);
}

TEST_F (AlertLogServer, ConcurrentAlertsNeverInterleave)
{
  const int threads = 8, each = 250;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back ([t] {
      // COM is initialised per thread, so each one does it before create () and undoes it after
      // its release.
      CoInitializeEx (nullptr, COINIT_MULTITHREADED);
      IAlertLog *log = create ();
      // Long texts, so that a torn write would show.
      const std::u16string filler (2000, u'x');
      for (int i = 0; i < each; ++i)
        {
          // Unique over all threads, such as "3:17" for the eighteenth alert of thread 3. It is
          // plain ASCII, so widening it char by char below gives valid UTF-16.
          const std::string id = std::to_string (t) + ":" + std::to_string (i);
          Text first (std::u16string (id.begin (), id.end ())), rest (filler);
          EXPECT_HR (log->LogAlert (1, i, rest.b, rest.b, rest.b, first.b), S_OK);
        }
      log->Release ();
      CoUninitialize ();
    });
  for (std::thread &t : pool)
    t.join ();
  // A torn line already throws in lines (). A lost one leaves fewer than the 8 * 250 = 2000
  // different ids.
  std::set<std::string> ids;
  for (const nlohmann::json &line : this->lines ())
    {
      EXPECT_EQ (line["secondText"].get<std::string> ().size (), 2000u);
      ids.insert (line["firstText"].get<std::string> ());
    }
  EXPECT_EQ (ids.size (), size_t (threads * each));
}

TEST_F (AlertLogServer, ALineThatCannotBeWrittenIsAnErrorAndWaitsUntilItCanBe)
{
  Text first (u"first"), second (u"second"), t (u"x");
  ASSERT_HR (this->log_->LogAlert (1, 1, t.b, t.b, t.b, first.b), S_OK);
  // Takes the file and its first line along, which is why longValue 1 is not among the lines read
  // at the end.
  std::filesystem::remove_all (folder ().path ("logs"));
  ::testing::internal::CaptureStderr ();
  // The call reports failure, yet its line is kept: the next call that can write puts it out ahead
  // of its own, so 2 comes before 3.
  EXPECT_TRUE (FAILED (this->log_->LogAlert (1, 2, t.b, t.b, t.b, second.b)));
  const std::string err = ::testing::internal::GetCapturedStderr ();
  EXPECT_NE (err.find ("alertlog: cannot write " + this->path_ + ": No such file or directory; 1 line(s) waiting"),
             std::string::npos) << err;
  std::filesystem::create_directories (folder ().path ("logs"));
  ::testing::internal::CaptureStderr ();
  EXPECT_HR (this->log_->LogAlert (1, 3, t.b, t.b, t.b, t.b), S_OK);
  EXPECT_NE (::testing::internal::GetCapturedStderr ().find ("every waiting line written out"), std::string::npos);
  const std::vector<nlohmann::json> lines = this->lines ();
  ASSERT_EQ (lines.size (), 2u);
  EXPECT_EQ (lines[0]["longValue"], 2);
  EXPECT_EQ (lines[1]["longValue"], 3);
}

TEST_F (AlertLogServer, WhatWaitsIsWrittenWhenTheLastObjectGoes)
{
  Text t (u"x");
  std::filesystem::remove_all (folder ().path ("logs"));
  ::testing::internal::CaptureStderr ();
  // The capture begun above spans this failure and the release below, so its text holds the
  // fault's message as well as the recovery's.
  EXPECT_HR (this->log_->LogAlert (1, 7, t.b, t.b, t.b, t.b), E_FAIL);
  std::filesystem::create_directories (folder ().path ("logs"));
  this->log_->Release ();  // no alert after the fault went: only the release
  this->log_ = nullptr;
  EXPECT_NE (::testing::internal::GetCapturedStderr ().find ("every waiting line written out"), std::string::npos);
  const std::vector<nlohmann::json> lines = this->lines ();
  ASSERT_EQ (lines.size (), 1u);
  EXPECT_EQ (lines[0]["longValue"], 7);
}

namespace
{
  // Shared by both sides: the parent puts it into the child's command, and the child reads its
  // folder from it.
  const char *const childFolder = "ALERTLOG_TEST_CHILD_FOLDER";
}

// The settings are read once a process: each row is a process of its own,
// this program again, running the child below.
TEST (AlertLogSettings, ComeFromTheHostsEnvironment)
{
  struct Row
  {
    const char *what;
    const char *file;      // ALERTLOG_FILE; null: unset
    const char *sync;      // ALERTLOG_SYNC; null: unset
    bool syncFails;
    const char *written;   // where the line goes, in the child's folder
    int status;            // 0: S_OK, 3: E_FAIL
  } rows[] = {
    { "named", "named.jsonl", nullptr, false, "named.jsonl", 0 },
    { "unset", nullptr, nullptr, false, "alertlog.jsonl", 0 },
    { "empty", "", nullptr, false, "alertlog.jsonl", 0 },
    { "synced, and the disk refuses", "named.jsonl", "1", true, "named.jsonl", 3 },
    { "not 1 is not synced", "named.jsonl", "yes", true, "named.jsonl", 0 },
    { "0 is not synced", "named.jsonl", "0", true, "named.jsonl", 0 },
    { "empty is not synced", "named.jsonl", "", true, "named.jsonl", 0 },
  };
  for (const Row &row : rows)
    {
      SCOPED_TRACE (row.what);
      // A new folder for each row, so a line found in it can only come from this row's child.
      const TempDir dir ("alertlog_settings");
      // The three variables are dropped first, because the child inherits this process's
      // environment and SetUp may have set ALERTLOG_FILE in it. A null in a row is then truly
      // unset, which is not the same case as empty.
      std::string env = std::string ("env -u ALERTLOG_FILE -u ALERTLOG_SYNC -u ALERTLOG_TEST_SYNC_FAILS ")
                        + childFolder + "='" + dir.path () + "' ";
      if (row.file != nullptr)
        env += "ALERTLOG_FILE='" + std::string (row.file) + "' ";
      if (row.sync != nullptr)
        env += "ALERTLOG_SYNC='" + std::string (row.sync) + "' ";
      if (row.syncFails)
        env += "ALERTLOG_TEST_SYNC_FAILS=1 ";
      // readlink writes no terminating NUL: the zeroed buffer and the byte held back supply it.
      char self[4096] = {};
      ASSERT_GT (readlink ("/proc/self/exe", self, sizeof self - 1), 0);
      const std::string command = env + "'" + self + "' --gtest_also_run_disabled_tests "
                                  "--gtest_filter=Child.DISABLED_LogsOneAlert >'" + dir.path ("out") + "' 2>&1";
      const int raw = std::system (command.c_str ());
      std::ifstream out (dir.path ("out"));
      const std::string said ((std::istreambuf_iterator<char> (out)), std::istreambuf_iterator<char> ());
      // system () returns a wait status, not the exit code: a child ending with 3 gives 768 on
      // Linux. One killed by a signal becomes -1, which no row expects.
      EXPECT_EQ (WIFEXITED (raw) ? WEXITSTATUS (raw) : -1, row.status) << said;
      std::ifstream log (dir.path (row.written));
      std::string line;
      // Expected of every row, also the one whose sync fails: there the line has reached the file
      // although LogAlert returns E_FAIL.
      EXPECT_TRUE (std::getline (log, line)) << row.written << " holds no line";
      EXPECT_NE (line.find ("\"longValue\":42"), std::string::npos) << line;
      if (row.status == 3)
        {
          EXPECT_NE (said.find ("cannot write named.jsonl: Input/output error"), std::string::npos) << said;
        }
    }
}

// DISABLED_ keeps it out of ordinary runs; the parent asks for it by name. A failed assertion here
// ends the process with gtest's 1, which matches no row's status.
TEST (Child, DISABLED_LogsOneAlert)
{
  const char *dir = std::getenv (childFolder);
  ASSERT_NE (dir, nullptr);
  // Before the server is made, so that its relative file names, the default one included, land in
  // the row's folder.
  ASSERT_EQ (chdir (dir), 0);
  ASSERT_HR (CoInitializeEx (nullptr, COINIT_MULTITHREADED), S_OK);
  IAlertLog *log = nullptr;
  ASSERT_EQ (CoCreateInstance (CLSID_AlertLog, nullptr, CLSCTX_ALL, IID_IAlertLog, reinterpret_cast<void **> (&log)),
             S_OK);
  Text t (u"x");
  const HRESULT hr = log->LogAlert (1, 42, t.b, t.b, t.b, t.b);
  log->Release ();
  CoUninitialize ();
  // _exit flushes no stdio buffers, so this must come first or the parent may miss output. _exit
  // itself leaves the exit status to hr alone, not to gtest's verdict.
  std::fflush (nullptr);
  _exit (hr == S_OK ? 0 : hr == E_FAIL ? 3 : 4);
}

TEST_F (AlertLogServer, DispatchEntriesAreNotImplementedAndOtherInterfacesRefused)
{
  UINT count = 0;
  EXPECT_HR (this->log_->GetTypeInfoCount (&count), E_NOTIMPL);
  EXPECT_HR (this->log_->GetTypeInfo (0, 0, nullptr), E_NOTIMPL);
  EXPECT_HR (this->log_->GetIDsOfNames (IID_IUnknown, nullptr, 0, 0, nullptr), E_NOTIMPL);
  EXPECT_HR (this->log_->Invoke (0, IID_IUnknown, 0, 0, nullptr, nullptr, nullptr, nullptr), E_NOTIMPL);
  // Anything but null, so that finding null afterwards proves the refused call cleared it.
  void *p = reinterpret_cast<void *> (0x1);
  EXPECT_HR (this->log_->QueryInterface (IID_IClassFactory, &p), E_NOINTERFACE);
  EXPECT_EQ (p, nullptr);
  // Success adds a reference. Without the release below the object would outlive TearDown, and the
  // tests expecting S_OK from DllCanUnloadNow would get S_FALSE.
  EXPECT_HR (this->log_->QueryInterface (IID_IDispatch, &p), S_OK);
  static_cast<IUnknown *> (p)->Release ();
}

TEST_F (AlertLogServer, CanUnloadOnlyWhenNoObjectIsLeft)
{
  // RTLD_NOLOAD only finds the library SetUp's object already brought in, so the count asked about
  // is the one that object is in. It still takes a reference, which dlclose gives back.
  void *server = dlopen ("libAlertLog.so", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE (server, nullptr);
  auto can_unload = reinterpret_cast<HRESULT (*) ()> (dlsym (server, "DllCanUnloadNow"));
  ASSERT_NE (can_unload, nullptr);
  // S_FALSE is a success code in COM, so the exact value is compared; SUCCEEDED would not tell it
  // from S_OK.
  EXPECT_HR (can_unload (), S_FALSE);
  this->log_->Release ();
  this->log_ = nullptr;
  EXPECT_HR (can_unload (), S_OK);
  dlclose (server);
}

TEST_F (AlertLogServer, TheClassObjectServesItsClassAloneAndALockHoldsTheLibrary)
{
  void *server = dlopen ("libAlertLog.so", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE (server, nullptr);
  typedef HRESULT (*GetClassObject) (REFCLSID, REFIID, LPVOID *);
  const auto get = reinterpret_cast<GetClassObject> (dlsym (server, "DllGetClassObject"));
  const auto can_unload = reinterpret_cast<HRESULT (*) ()> (dlsym (server, "DllCanUnloadNow"));
  ASSERT_NE (get, nullptr);
  ASSERT_NE (can_unload, nullptr);

  void *p = reinterpret_cast<void *> (0x1);
  const CLSID other = { 0xC0FFEE00, 0, 0x4000, { 0x80, 0, 0, 0, 0, 0, 0, 0x09 } };
  EXPECT_HR (get (other, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ (p, nullptr);
  IClassFactory *factory = nullptr;
  ASSERT_HR (get (CLSID_AlertLog, IID_IClassFactory, reinterpret_cast<void **> (&factory)), S_OK);
  ASSERT_NE (factory, nullptr);
  // Every COM object answers IUnknown; a class object makes objects that do too.
  IUnknown *unknown = nullptr;
  EXPECT_HR (factory->QueryInterface (IID_IUnknown, reinterpret_cast<void **> (&unknown)), S_OK);
  EXPECT_NE (unknown, nullptr);
  if (unknown)
    unknown->Release ();
  unknown = nullptr;
  // The null first argument means no aggregation. This second object must be gone before the lock
  // is tested, or it would hold the library itself.
  EXPECT_HR (factory->CreateInstance (nullptr, IID_IUnknown, reinterpret_cast<void **> (&unknown)), S_OK);
  ASSERT_NE (unknown, nullptr);
  unknown->Release ();

  // A lock keeps the library in use beside an object and after it; unlocked, it may go.
  EXPECT_HR (factory->LockServer (TRUE), S_OK);
  // The fixture's object alone would give this answer too. The same check after its release is the
  // one that shows the lock at work.
  EXPECT_HR (can_unload (), S_FALSE);
  this->log_->Release ();
  this->log_ = nullptr;
  EXPECT_HR (can_unload (), S_FALSE);
  EXPECT_HR (factory->LockServer (FALSE), S_OK);
  // The factory is still held here, so a reference to the class object must not count as use: only
  // objects and locks do. Its own release can follow, because the handle from dlopen keeps its
  // code loaded until dlclose.
  EXPECT_HR (can_unload (), S_OK);
  factory->Release ();
  dlclose (server);
}
