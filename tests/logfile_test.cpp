// The alert log file as users and their tools treat it: shared by processes,
// rotated, removed, full, on a pipe whose reader went, left torn by a crash.
#include "LogFile.h"
#include "Platform.h"
#include "TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if !defined (_WIN32)
#  include <csignal>
#  include <fcntl.h>
#  include <sys/stat.h>
#  include <sys/wait.h>
#  include <unistd.h>
#endif

using alertlog::LogFile;
using alertlog::Written;

namespace
{
  std::string
  line (int id, size_t filler = 0)
  {
    return nlohmann::json{ { "id", id }, { "filler", std::string (filler, 'x') } }.dump () + "\n";
  }

  /// Every line of @a path; ids of the valid ones, count of the others.
  struct Contents
  {
    std::vector<int> ids;
    int invalid = 0;
    std::vector<std::string> bad;
  };
  Contents
  read (const std::string &path)
  {
    Contents c;
    std::ifstream in (path);
    for (std::string text; std::getline (in, text);)
      {
        const nlohmann::json j = nlohmann::json::parse (text, nullptr, false);
        if (j.is_object () && j.contains ("id"))
          c.ids.push_back (j["id"].get<int> ());
        else
          {
            ++c.invalid;
            c.bad.push_back (text.substr (0, 40));
          }
      }
    return c;
  }

  std::vector<int>
  range (int from, int to)
  {
    std::vector<int> v;
    for (int i = from; i < to; ++i)
      v.push_back (i);
    return v;
  }

  LogFile::Settings
  at (const std::string &path, size_t backlog = 64u * 1024 * 1024)
  {
    LogFile::Settings s;
    s.path = path;
    s.backlogBytes = backlog;
    return s;
  }

  class Log : public ::testing::Test
  {
  protected:
    TempDir dir_{ "logfile_test" };
  };
}

// ---- What cannot be written waits, is reported, and goes out later -----

#if !defined (_WIN32)
// The reasons are the C library's texts.
struct Unwritable
{
  const char *name;
  std::function<std::string (const TempDir &)> place;  // the path, made unwritable
  const char *reason;                                  // in the diagnostic
  std::function<void (const TempDir &)> mend;          // null: the fault cannot be cleared here
};

class Faults : public Log, public ::testing::WithParamInterface<Unwritable> {};

TEST_P (Faults, LinesWaitAreReportedAndGoOutInOrderOnceMended)
{
  const Unwritable &u = GetParam ();
  const std::string path = u.place (this->dir_);
  ::testing::internal::CaptureStderr ();
  {
    LogFile log (at (path));
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ (Written::Later, log.append (line (i)));
    EXPECT_EQ (5u, log.waiting ());
    if (u.mend)
      {
        u.mend (this->dir_);
        EXPECT_EQ (Written::Now, log.append (line (5)));
        EXPECT_EQ (0u, log.waiting ());
      }
  }
  const std::string err = ::testing::internal::GetCapturedStderr ();
  // One report while the fault lasts (they come at most once a second), with the reason and the count.
  EXPECT_NE (std::string::npos, err.find ("alertlog: cannot write " + path + ": " + u.reason + "; 1 line(s) waiting"))
    << err;
  EXPECT_EQ (std::string::npos, err.find ("2 line(s) waiting")) << err;
  if (u.mend)
    {
      EXPECT_NE (std::string::npos, err.find ("written again: every waiting line written out, 0 dropped")) << err;
      const Contents c = read (path);
      EXPECT_EQ (range (0, 6), c.ids);
      EXPECT_EQ (0, c.invalid);
    }
  else
    EXPECT_NE (std::string::npos, err.find ("alertlog: 5 line(s) never written to " + path)) << err;
}

INSTANTIATE_TEST_SUITE_P (Paths, Faults, ::testing::Values (
  Unwritable{ "MissingFolder", [] (const TempDir &d) { return d.path ("later") + "/alerts.jsonl"; },
              "No such file or directory",
              [] (const TempDir &d) { std::filesystem::create_directory (d.path ("later")); } },
  Unwritable{ "AFolder", [] (const TempDir &d) { std::filesystem::create_directory (d.path ("dir")); return d.path ("dir"); },
              "Is a directory",
              [] (const TempDir &d) { std::filesystem::remove (d.path ("dir")); } },
  Unwritable{ "FullDevice", [] (const TempDir &) { return std::string ("/dev/full"); }, "No space left on device", nullptr }),
  [] (const ::testing::TestParamInfo<Unwritable> &i) { return std::string (i.param.name); });
#endif

TEST_F (Log, AFullBacklogDropsTheOldestAndSaysHowMany)
{
  const std::string path = this->dir_.path ("later") + "/alerts.jsonl";
  ::testing::internal::CaptureStderr ();
  {
    LogFile log (at (path, 10 * line (10, 100).size ()));  // room for the last ten
    for (int i = 0; i < 25; ++i)
      log.append (line (i, 100));
    EXPECT_EQ (10u, log.waiting ());
    EXPECT_EQ (15u, log.dropped ());
    std::filesystem::create_directory (this->dir_.path ("later"));
    log.retry ();
  }
  const std::string err = ::testing::internal::GetCapturedStderr ();
  EXPECT_NE (std::string::npos, err.find ("every waiting line written out, 15 dropped")) << err;
  EXPECT_EQ (range (15, 25), read (path).ids);
}

// ---- The file under its name ---------------------------------------------

TEST_F (Log, RotationAndRemovalAreNoticedAtTheNextLine)
{
  const std::string path = this->dir_.path ("alerts.jsonl");
  LogFile log (at (path));
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ (Written::Now, log.append (line (i)));
  std::filesystem::rename (path, path + ".1");  // logrotate's create mode
  for (int i = 10; i < 20; ++i)
    ASSERT_EQ (Written::Now, log.append (line (i)));
  std::filesystem::remove (path);  // an operator deletes it
  for (int i = 20; i < 30; ++i)
    ASSERT_EQ (Written::Now, log.append (line (i)));
  EXPECT_EQ (range (0, 10), read (path + ".1").ids);
  // Windows reports a file deleted under an open handle as delete-pending (or,
  // with POSIX semantics, frees its name at once); Wine does neither, so
  // there the lines go on into the deleted file.
  EXPECT_WINDOWS_EQ (platform::underWine (), range (20, 30), read (path).ids);
}

// Windows keeps a folder whose file is held open (unless it deletes with
// POSIX semantics), and so does Wine.
#if !defined (_WIN32)
TEST_F (Log, AFolderRemovedUnderItIsAFaultUntilItIsBack)
{
  std::filesystem::create_directory (this->dir_.path ("logs"));
  const std::string path = this->dir_.path ("logs") + "/alerts.jsonl";
  ::testing::internal::CaptureStderr ();
  LogFile log (at (path));
  ASSERT_EQ (Written::Now, log.append (line (0)));
  std::filesystem::remove_all (this->dir_.path ("logs"));
  EXPECT_EQ (Written::Later, log.append (line (1)));
  EXPECT_EQ (Written::Later, log.append (line (2)));
  std::filesystem::create_directory (this->dir_.path ("logs"));
  EXPECT_EQ (Written::Now, log.append (line (3)));
  ::testing::internal::GetCapturedStderr ();
  EXPECT_EQ (range (1, 4), read (path).ids);  // nothing went into the deleted file
}
#endif

TEST_F (Log, ATornTailIsEndedBeforeTheFirstLine)
{
  const std::string path = this->dir_.path ("alerts.jsonl");
  std::ofstream (path) << line (0) << "{\"id\":1,\"filler\":\"xx";  // a crash in the middle of a line
  {
    LogFile log (at (path));
    ASSERT_EQ (Written::Now, log.append (line (2)));
  }
  const Contents c = read (path);
  EXPECT_EQ ((std::vector<int>{ 0, 2 }), c.ids);
  EXPECT_EQ (1, c.invalid);  // the torn line stays as it was, ended
}

TEST_F (Log, SyncedLinesAreWrittenToo)
{
  const std::string path = this->dir_.path ("alerts.jsonl");
  LogFile::Settings s = at (path);
  s.sync = true;
  LogFile log (s);
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ (Written::Now, log.append (line (i)));
  EXPECT_EQ (range (0, 20), read (path).ids);
}

#if !defined (_WIN32)
// Pipes, signals and processes as POSIX has them.
TEST_F (Log, APipeWhoseReaderWentIsAnErrorNotTheEndOfTheProcess)
{
  const std::string path = this->dir_.path ("pipe");
  ASSERT_EQ (0, mkfifo (path.c_str (), 0600));
  const int reader = ::open (path.c_str (), O_RDONLY | O_NONBLOCK);
  ASSERT_GE (reader, 0);
  ::testing::internal::CaptureStderr ();
  {
    LogFile log (at (path));
    ASSERT_EQ (Written::Now, log.append (line (0)));
    ::close (reader);
    EXPECT_EQ (Written::Later, log.append (line (1)));  // SIGPIPE would have ended the test here
  }
  const std::string err = ::testing::internal::GetCapturedStderr ();
  EXPECT_NE (std::string::npos, err.find ("Broken pipe")) << err;
  struct sigaction now;
  sigaction (SIGPIPE, nullptr, &now);
  EXPECT_EQ (SIG_DFL, now.sa_handler) << "the process's disposition changed";
  sigset_t pending;
  sigpending (&pending);
  EXPECT_FALSE (sigismember (&pending, SIGPIPE)) << "a SIGPIPE is left pending";
}

// ---- Processes sharing one log --------------------------------------------

/// Runs @a body in a child process; its exit status.
int
inChild (const std::function<void ()> &body)
{
  const pid_t pid = fork ();
  if (pid == 0)
    {
      body ();
      _exit (0);
    }
  int status = 0;
  waitpid (pid, &status, 0);
  return status;
}

TEST_F (Log, LongLinesFromTwoProcessesNeverInterleave)
{
  const std::string path = this->dir_.path ("alerts.jsonl");
  const int each = 3000;
  std::vector<pid_t> writers;
  for (int p = 0; p < 2; ++p)
    {
      const pid_t pid = fork ();
      if (pid == 0)
        {
          LogFile log (at (path));
          for (int i = 0; i < each; ++i)
            if (log.append (line (p * each + i, 9000)) != Written::Now)
              _exit (1);
          _exit (0);
        }
      writers.push_back (pid);
    }
  for (pid_t pid : writers)
    {
      int status = 0;
      waitpid (pid, &status, 0);
      EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0);
    }
  const Contents c = read (path);
  EXPECT_EQ (0, c.invalid);
  EXPECT_EQ (std::set<int> (c.ids.begin (), c.ids.end ()).size (), size_t (2 * each));
  EXPECT_EQ (c.ids.size (), size_t (2 * each));
}

TEST_F (Log, AfterAProcessIsKilledTheNextRunsLinesAreAllWhole)
{
  const std::string path = this->dir_.path ("alerts.jsonl");
  const pid_t pid = fork ();
  if (pid == 0)
    {
      LogFile log (at (path));
      for (int i = 0;; ++i)
        log.append (line (i, 1 << 20));
    }
  while (!std::filesystem::exists (path) || std::filesystem::file_size (path) < (8u << 20))
    std::this_thread::sleep_for (std::chrono::milliseconds (1));
  kill (pid, SIGKILL);
  waitpid (pid, nullptr, 0);
  const size_t before = read (path).ids.size ();

  ASSERT_EQ (0, inChild ([&] {
    LogFile log (at (path));
    for (int i = 0; i < 100; ++i)
      log.append (line (1000000 + i));
  }));
  const Contents c = read (path);
  ASSERT_GE (c.ids.size (), before + 100);
  EXPECT_EQ (range (1000000, 1000100), std::vector<int> (c.ids.end () - 100, c.ids.end ()));
  EXPECT_LE (c.invalid, 1) << "only the killed line may be torn";
}
#endif
