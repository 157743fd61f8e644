// The alert log file as users and their tools treat it: shared by processes,
// rotated, removed, full, on a pipe whose reader went, left torn by a crash.
#include "AppendFile.h"
#include "LogFile.h"
#include "Platform.h"
#include "TempDir.h"
#include "WaitUntil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if !defined (_WIN32)
#  include <atomic>
#  include <cerrno>
#  include <csignal>
#  include <fcntl.h>
#  include <sys/file.h>
#  include <sys/resource.h>
#  include <sys/stat.h>
#  include <sys/syscall.h>
#  include <sys/wait.h>
#  include <unistd.h>

// The log writer's fdatasync, failing on request (the writer is linked in
// statically, so this definition is the one it calls).
static std::atomic<int> failing_sync_errno{ 0 };
extern "C" int
fdatasync (int fd)
{
  if (const int e = failing_sync_errno.load ())
    {
      errno = e;
      return -1;
    }
  return static_cast<int> (::syscall (SYS_fdatasync, fd));
}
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
    int invalid = 0;  // torn or otherwise not a line of ours
    int empty = 0;    // readers skip these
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
        if (text.empty ())
          ++c.empty;
        else if (j.is_object () && j.contains ("id"))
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

  alertlog::Settings
  at (const std::string &path, size_t backlog = alertlog::BACKLOG_BYTES)
  {
    alertlog::Settings s;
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

// ---- Faults the platform makes part of the way -------------------------

#if !defined (_WIN32)
/// A file size limit for this process while it lasts, SIGXFSZ ignored: a
/// write that crosses it is cut short, the next fails with EFBIG, as on a
/// disk that fills.
class FileSizeLimit
{
public:
  explicit FileSizeLimit (rlim_t bytes)
  {
    getrlimit (RLIMIT_FSIZE, &this->old_);
    this->handler_ = std::signal (SIGXFSZ, SIG_IGN);
    rlimit limit = this->old_;
    limit.rlim_cur = bytes;
    setrlimit (RLIMIT_FSIZE, &limit);
  }
  FileSizeLimit (const FileSizeLimit &) = delete;
  FileSizeLimit &operator= (const FileSizeLimit &) = delete;
  ~FileSizeLimit () { this->lift (); }
  void
  lift ()
  {
    setrlimit (RLIMIT_FSIZE, &this->old_);
    std::signal (SIGXFSZ, this->handler_);
  }

private:
  rlimit old_{};
  void (*handler_) (int) = SIG_DFL;
};

TEST_F (Log, AWriteCutShortIsEndedAndWhatWaitedGoesOutWhole)
{
  // The appends made while the limit holds: 10 fit, the 11th is cut, each one
  // after it fails again (one, two and five failed writes).
  for (const int limited : { 11, 12, 15 })
    {
      SCOPED_TRACE (std::to_string (limited) + " appends under the limit");
      const std::string path = this->dir_.path ("alerts" + std::to_string (limited) + ".jsonl");
      const std::string one = line (0, 300);
      ::testing::internal::CaptureStderr ();
      {
        LogFile log (at (path));
        FileSizeLimit limit (10 * one.size () + one.size () / 2);  // ten and a half lines
        int now = 0;
        for (int i = 0; i < limited; ++i)
          now += log.append (line (i, 300)) == Written::Now;
        EXPECT_EQ (10, now);
        EXPECT_EQ (static_cast<size_t> (limited - 10), log.waiting ());
        limit.lift ();
        // The repair, then writes of their own after it.
        for (int i = limited; i < limited + 4; ++i)
          EXPECT_EQ (Written::Now, log.append (line (i, 300)));
        EXPECT_EQ (0u, log.waiting ());
      }
      const std::string err = ::testing::internal::GetCapturedStderr ();
      EXPECT_NE (std::string::npos, err.find ("cannot write " + path + ": File too large")) << err;
      const Contents c = read (path);
      // Every line once and in order; the half line written before the cut stays, ended.
      EXPECT_EQ (range (0, limited + 4), c.ids);
      EXPECT_EQ (1, c.invalid);
      EXPECT_EQ (0, c.empty);
    }
}

TEST_F (Log, AWriteCutRightAfterANewlineLeavesNothingToEnd)
{
  const std::string missing = this->dir_.path ("later") + "/alerts.jsonl";
  ::testing::internal::CaptureStderr ();
  {
    // Three lines wait, then go out in one write that the limit cuts after the first.
    LogFile log (at (missing));
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ (Written::Later, log.append (line (i, 300)));
    std::filesystem::create_directory (this->dir_.path ("later"));
    {
      FileSizeLimit limit (line (0, 300).size ());
      log.retry ();
      EXPECT_EQ (2u, log.waiting ());
    }
    log.retry ();
    EXPECT_EQ (0u, log.waiting ());
  }
  ::testing::internal::GetCapturedStderr ();
  const Contents c = read (missing);
  EXPECT_EQ (range (0, 3), c.ids);
  EXPECT_EQ (0, c.invalid);
  EXPECT_EQ (0, c.empty) << "a newline added where no line was torn";
}

TEST_F (Log, BatchesCutAtALineEndKeepEveryLineAfterItAndNoneBefore)
{
  // Lines of one size from many threads, in batches: a limit at a multiple of
  // that size cuts a write exactly where one of its lines ends.
  const int threads = 8, each = 400;
  const size_t size = line (1000, 40).size ();
  for (const int fit : { 50, 333, 1201 })
    {
      SCOPED_TRACE (std::to_string (fit) + " lines fit");
      const std::string path = this->dir_.path ("cut" + std::to_string (fit) + ".jsonl");
      ::testing::internal::CaptureStderr ();
      {
        LogFile log (at (path));
        {
          FileSizeLimit limit (fit * size);
          std::vector<std::thread> writers;
          for (int t = 0; t < threads; ++t)
            writers.emplace_back ([&, t] {
              for (int i = 0; i < each; ++i)
                log.append (line (1000 + t * each + i, 40));
            });
          for (std::thread &w : writers)
            w.join ();
        }
        log.retry ();
        EXPECT_EQ (0u, log.waiting ());
      }
      ::testing::internal::GetCapturedStderr ();
      const Contents c = read (path);
      std::vector<int> ids = c.ids;
      std::sort (ids.begin (), ids.end ());
      EXPECT_EQ (range (1000, 1000 + threads * each), ids) << "a line lost or written twice";
      EXPECT_EQ (0, c.invalid);
      EXPECT_EQ (0, c.empty);
    }
}

TEST_F (Log, ATornTailAtTheSizeLimitIsEndedOnceTheFileGrowsAgain)
{
  const std::string path = this->dir_.path ("alerts.jsonl");
  std::ofstream (path) << line (0) << "{\"id\":1,\"fil";
  ::testing::internal::CaptureStderr ();
  {
    LogFile log (at (path));
    {
      // Not even the repair's newline fits.
      FileSizeLimit limit (std::filesystem::file_size (path));
      EXPECT_EQ (Written::Later, log.append (line (2)));
    }
    EXPECT_EQ (Written::Now, log.append (line (3)));
  }
  ::testing::internal::GetCapturedStderr ();
  const Contents c = read (path);
  EXPECT_EQ ((std::vector<int>{ 0, 2, 3 }), c.ids);
  EXPECT_EQ (1, c.invalid);
  EXPECT_EQ (0, c.empty);
}
#endif

TEST_F (Log, ABatchThatFailsFromManyThreadsKeepsEveryLine)
{
  const std::string path = this->dir_.path ("later") + "/alerts.jsonl";
  const int threads = 8, each = 500;
  ::testing::internal::CaptureStderr ();
  {
    LogFile log (at (path));
    std::atomic<int> later{ 0 };
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
      writers.emplace_back ([&, t] {
        for (int i = 0; i < each; ++i)
          later += log.append (line (t * each + i)) == Written::Later;
      });
    for (std::thread &w : writers)
      w.join ();
    EXPECT_EQ (threads * each, later.load ());
    EXPECT_EQ (static_cast<size_t> (threads * each), log.waiting ());
    EXPECT_EQ (0u, log.dropped ());
    std::filesystem::create_directory (this->dir_.path ("later"));
    log.retry ();
    EXPECT_EQ (0u, log.waiting ());
  }
  ::testing::internal::GetCapturedStderr ();
  std::vector<int> ids = read (path).ids;
  std::sort (ids.begin (), ids.end ());
  EXPECT_EQ (range (0, threads * each), ids);
}

TEST_F (Log, OnceAllThatWaitedIsWrittenTheLogIsWellAgainAndSaysSoOnce)
{
  const std::string path = this->dir_.path ("later") + "/alerts.jsonl";
  ::testing::internal::CaptureStderr ();
  {
    LogFile log (at (path));
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ (Written::Later, log.append (line (i)));
    std::filesystem::create_directory (this->dir_.path ("later"));
    EXPECT_EQ (Written::Now, log.append (line (3)));
    for (int i = 4; i < 10; ++i)
      EXPECT_EQ (Written::Now, log.append (line (i)));
  }
  const std::string err = ::testing::internal::GetCapturedStderr ();
  const std::string again = path + " written again";
  const std::string::size_type first = err.find (again);
  EXPECT_NE (std::string::npos, first) << err;
  EXPECT_EQ (std::string::npos, err.find (again, first + 1)) << "said more than once\n" << err;
  EXPECT_EQ (range (0, 10), read (path).ids);
}

TEST_F (Log, ALineLargerThanTheBacklogStaysAloneAndGoesOutWhole)
{
  const std::string path = this->dir_.path ("later") + "/alerts.jsonl";
  ::testing::internal::CaptureStderr ();
  {
    LogFile log (at (path, 1000));
    for (int i = 0; i < 3; ++i)
      log.append (line (i, 100));
    EXPECT_EQ (Written::Later, log.append (line (3, 5000)));
    // The newest line always stays; what it pushed out is counted.
    EXPECT_EQ (1u, log.waiting ());
    EXPECT_EQ (3u, log.dropped ());
    std::filesystem::create_directory (this->dir_.path ("later"));
    log.retry ();
  }
  const std::string err = ::testing::internal::GetCapturedStderr ();
  EXPECT_NE (std::string::npos, err.find ("every waiting line written out, 3 dropped")) << err;
  const Contents c = read (path);
  EXPECT_EQ ((std::vector<int>{ 3 }), c.ids);
  EXPECT_EQ (0, c.invalid);
}

TEST_F (Log, LinesStillWaitingWhenTheLogClosesAreWrittenIfTheyCanBe)
{
  const std::string path = this->dir_.path ("later") + "/alerts.jsonl";
  ::testing::internal::CaptureStderr ();
  {
    LogFile log (at (path));
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ (Written::Later, log.append (line (i)));
    std::filesystem::create_directory (this->dir_.path ("later"));
  }  // no alert and no retry after the fault went: only the close
  const std::string err = ::testing::internal::GetCapturedStderr ();
  EXPECT_EQ (std::string::npos, err.find ("never written")) << err;
  EXPECT_EQ (range (0, 3), read (path).ids);
}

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

// Windows keeps a folder whose file is held open: the fault cannot come back there.
#if !defined (_WIN32)
TEST_F (Log, EachFaultEpisodeIsSaidWithItsOwnDropsEvenWithinASecond)
{
  const std::string path = this->dir_.path ("later") + "/alerts.jsonl";
  ::testing::internal::CaptureStderr ();
  {
    LogFile log (at (path, 3 * line (100, 100).size ()));  // room for three
    for (int episode = 1; episode <= 2; ++episode)
      {
        for (int i = 0; i < 4 + episode; ++i)
          EXPECT_EQ (Written::Later, log.append (line (100 * episode + i, 100)));
        std::filesystem::create_directory (this->dir_.path ("later"));
        log.retry ();
        EXPECT_EQ (0u, log.waiting ());
        std::filesystem::remove_all (this->dir_.path ("later"));
      }
  }
  const std::string err = ::testing::internal::GetCapturedStderr ();
  // Both begin with a report, and each episode counts only its own drops.
  const std::string fault = "alertlog: cannot write " + path + ": No such file or directory; 1 line(s) waiting, 0 dropped";
  EXPECT_NE (std::string::npos, err.find (fault)) << err;
  EXPECT_NE (std::string::npos, err.find (fault, err.find (fault) + 1)) << "the second episode was not said\n" << err;
  const std::string::size_type first = err.find ("every waiting line written out, 2 dropped");
  EXPECT_NE (std::string::npos, first) << err;
  EXPECT_NE (std::string::npos, err.find ("every waiting line written out, 3 dropped", first)) << err;
}
#endif

// ---- The file under its name ---------------------------------------------

// On Windows the word that a name changed comes when the system gets to it;
// the name is looked at a tenth of a second after the last look all the same.
TEST_F (Log, RotationIsNoticedWithinItsWindowAndRemovalAtTheNextLine)
{
  const std::string path = this->dir_.path ("alerts.jsonl");
  LogFile log (at (path));
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ (Written::Now, log.append (line (i)));
  std::filesystem::rename (path, path + ".1");  // logrotate's create mode
#if defined (_WIN32)
  std::this_thread::sleep_for (std::chrono::milliseconds (150));
#endif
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

TEST_F (Log, RotationWhileOtherThreadsAppendLosesAndRepeatsNothing)
{
  const std::string path = this->dir_.path ("alerts.jsonl");
  const int threads = 4, each = 5000, rotations = 5;
  {
    LogFile log (at (path));
    std::atomic<int> failed{ 0 };
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
      writers.emplace_back ([&, t] {
        for (int i = 0; i < each; ++i)
          failed += log.append (line (t * each + i)) != Written::Now;
      });
    for (int r = 1; r <= rotations; ++r)
      {
        while (!std::filesystem::exists (path))
          std::this_thread::yield ();
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
        std::filesystem::rename (path, path + "." + std::to_string (r));
      }
    for (std::thread &w : writers)
      w.join ();
    EXPECT_EQ (0, failed.load ());
  }
  std::vector<int> ids;
  int invalid = 0, empty = 0;
  for (int r = 0; r <= rotations; ++r)
    {
      const Contents c = read (r == 0 ? path : path + "." + std::to_string (r));
      ids.insert (ids.end (), c.ids.begin (), c.ids.end ());
      invalid += c.invalid;
      empty += c.empty;
    }
  std::sort (ids.begin (), ids.end ());
  EXPECT_EQ (range (0, threads * each), ids);
  EXPECT_EQ (0, invalid);
  EXPECT_EQ (0, empty);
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

#if !defined (_WIN32)
TEST_F (Log, AFileMadeUnderTheNameAfterARenameIsTheOneWrittenTo)
{
  // logrotate's create mode: the new file is there before the next line.
  const std::string path = this->dir_.path ("alerts.jsonl");
  LogFile log (at (path));
  ASSERT_EQ (Written::Now, log.append (line (0)));
  std::filesystem::rename (path, path + ".1");
  std::ofstream (path).close ();
  ASSERT_EQ (Written::Now, log.append (line (1)));
  EXPECT_EQ (range (0, 1), read (path + ".1").ids);
  EXPECT_EQ (range (1, 2), read (path).ids);
}

namespace
{
  size_t
  open_descriptors ()
  {
    return static_cast<size_t> (std::distance (std::filesystem::directory_iterator ("/proc/self/fd"),
                                               std::filesystem::directory_iterator ()));
  }
}

TEST_F (Log, ReopeningKeepsOneDescriptor)
{
  const std::string path = this->dir_.path ("alerts.jsonl");
  LogFile log (at (path));
  ASSERT_EQ (Written::Now, log.append (line (0)));
  const size_t before = open_descriptors ();
  for (int r = 1; r <= 20; ++r)
    {
      std::filesystem::rename (path, path + "." + std::to_string (r));
      ASSERT_EQ (Written::Now, log.append (line (r)));
    }
  EXPECT_EQ (before, open_descriptors ());
  EXPECT_EQ (range (20, 21), read (path).ids);
}

TEST_F (Log, TheTornTailLookHoldsTheFilesLockAndGivesItBack)
{
  const std::string path = this->dir_.path ("alerts.jsonl");
  std::ofstream (path) << line (0) << "{\"id\":1,\"fil";
  const int other = ::open (path.c_str (), O_RDONLY);
  ASSERT_GE (other, 0);
  // Another opener is looking: ours waits until it is done.
  ASSERT_EQ (::flock (other, LOCK_EX), 0);
  std::atomic<bool> appended{ false };
  LogFile log (at (path));
  std::thread writer ([&] {
    log.append (line (2));
    appended = true;
  });
  std::this_thread::sleep_for (std::chrono::milliseconds (400));
  EXPECT_FALSE (appended) << "looked without the lock";
  ASSERT_EQ (::flock (other, LOCK_UN), 0);
  writer.join ();
  // And once done, the lock is free for the next.
  EXPECT_EQ (::flock (other, LOCK_EX | LOCK_NB), 0) << "the lock was kept";
  ::close (other);
  const Contents c = read (path);
  EXPECT_EQ ((std::vector<int>{ 0, 2 }), c.ids);
  EXPECT_EQ (1, c.invalid);
}

TEST (AppendFile, ARightRefusedNamesTheOwnerAndModeAndWhoAsked)
{
  const TempDir dir ("appendfile_test");
  const std::string path = dir.path ("alerts.jsonl");
  std::ofstream (path).close ();
  const alertlog::AppendFile file (path);
  for (const int error : { EACCES, EPERM })
    {
      SCOPED_TRACE (error);
      const std::string said = file.explain (static_cast<alertlog::AppendFile::Error> (error));
      EXPECT_NE (std::string::npos, said.find ("(" + path + ": owner uid ")) << said;
      EXPECT_NE (std::string::npos, said.find ("; this process: uid ")) << said;
    }
  EXPECT_EQ (file.explain (ENOSPC), "No space left on device");
}
#endif

// Another process may be in the middle of its line: torn is what stays still
// for four looks in a row.
TEST (AppendFile, ATailIsTornOnlyWhenItStaysUnendedLookAfterLook)
{
  struct Look
  {
    std::uint64_t size;
    char last;
  };
  struct Row
  {
    const char *what;
    std::vector<Look> looks;
    bool torn;
  } rows[] = {
    { "ended", { { 10, '\n' } }, false },
    { "empty", { { 0, 'x' } }, false },
    { "still for four looks", { { 10, 'x' }, { 10, 'x' }, { 10, 'x' }, { 10, 'x' }, { 10, 'x' } }, true },
    { "still for three, then ended", { { 10, 'x' }, { 10, 'x' }, { 10, 'x' }, { 10, 'x' }, { 12, '\n' } }, false },
    { "growing", { { 10, 'x' }, { 11, 'x' }, { 12, 'x' }, { 13, 'x' }, { 14, 'x' }, { 15, 'x' }, { 16, 'x' },
                   { 17, 'x' }, { 18, 'x' }, { 19, 'x' }, { 20, 'x' }, { 21, 'x' }, { 22, 'x' } }, false },
    { "still once, growing, then still", { { 10, 'x' }, { 10, 'x' }, { 11, 'x' }, { 11, 'x' }, { 11, 'x' },
                                           { 11, 'x' }, { 11, 'x' } }, true },
  };
  for (const Row &row : rows)
    {
      SCOPED_TRACE (row.what);
      size_t at = 0;
      const bool torn = alertlog::AppendFile::tailStaysTorn ([&] (std::uint64_t &size, char &last) {
        const Look &l = row.looks[std::min (at++, row.looks.size () - 1)];
        size = l.size;
        last = l.last;
        return true;
      });
      EXPECT_EQ (torn, row.torn);
    }
}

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
  alertlog::Settings s = at (path);
  s.sync = true;
  LogFile log (s);
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ (Written::Now, log.append (line (i)));
  EXPECT_EQ (range (0, 20), read (path).ids);
}

#if !defined (_WIN32)
TEST_F (Log, WhatHasNoDiskToSyncIsWrittenAllTheSame)
{
  const std::string pipe = this->dir_.path ("pipe");
  ASSERT_EQ (0, mkfifo (pipe.c_str (), 0600));
  const int reader = ::open (pipe.c_str (), O_RDONLY | O_NONBLOCK);
  ASSERT_GE (reader, 0);
  for (const std::string &path : { std::string ("/dev/null"), pipe })
    {
      SCOPED_TRACE (path);
      alertlog::Settings s = at (path);
      s.sync = true;
      ::testing::internal::CaptureStderr ();
      {
        LogFile log (s);
        EXPECT_EQ (Written::Now, log.append (line (1)));
      }
      EXPECT_EQ ("", ::testing::internal::GetCapturedStderr ());
    }
  char got[256];
  EXPECT_EQ (static_cast<ssize_t> (line (1).size ()), ::read (reader, got, sizeof got));
  ::close (reader);
}
#endif

#if !defined (_WIN32)
TEST_F (Log, ASyncThatFailsIsNotDurableAndSaysSo)
{
  const std::string path = this->dir_.path ("alerts.jsonl");
  alertlog::Settings s = at (path);
  s.sync = true;
  ::testing::internal::CaptureStderr ();
  {
    LogFile log (s);
    ASSERT_EQ (Written::Now, log.append (line (0)));
    failing_sync_errno = EIO;
    EXPECT_EQ (Written::NotDurable, log.append (line (1)));
    failing_sync_errno = 0;
    EXPECT_EQ (Written::Now, log.append (line (2)));
  }
  const std::string err = ::testing::internal::GetCapturedStderr ();
  EXPECT_NE (std::string::npos, err.find ("cannot write " + path + ": Input/output error")) << err;
  // In the file all the same, once: not durable is not lost.
  EXPECT_EQ (range (0, 3), read (path).ids);
}

TEST_F (Log, TheLastNotDurableReportAtCloseIsSaidWhateverCameJustBefore)
{
  const std::string path = this->dir_.path ("later") + "/alerts.jsonl";
  alertlog::Settings s = at (path);
  s.sync = true;
  ::testing::internal::CaptureStderr ();
  {
    LogFile log (s);
    EXPECT_EQ (Written::Later, log.append (line (0)));  // said now
    std::filesystem::create_directory (this->dir_.path ("later"));
    failing_sync_errno = EIO;
  }  // well within a second: written at the close, and not durable
  failing_sync_errno = 0;
  const std::string err = ::testing::internal::GetCapturedStderr ();
  EXPECT_NE (std::string::npos, err.find ("cannot write " + path + ": Input/output error")) << err;
  EXPECT_EQ (range (0, 1), read (path).ids);
}

TEST_F (Log, LinesFromTheBacklogWhoseSyncFailsAreNotDurableEither)
{
  const std::string path = this->dir_.path ("later") + "/alerts.jsonl";
  alertlog::Settings s = at (path);
  s.sync = true;
  ::testing::internal::CaptureStderr ();
  {
    LogFile log (s);
    EXPECT_EQ (Written::Later, log.append (line (0)));
    std::filesystem::create_directory (this->dir_.path ("later"));
    failing_sync_errno = EIO;
    // Written out from the backlog, with the new line, and the disk refuses them.
    EXPECT_EQ (Written::NotDurable, log.append (line (1)));
    EXPECT_EQ (0u, log.waiting ());
    failing_sync_errno = 0;
    EXPECT_EQ (Written::Now, log.append (line (2)));
  }
  const std::string err = ::testing::internal::GetCapturedStderr ();
  EXPECT_NE (std::string::npos, err.find ("written again: every waiting line written out, 0 dropped")) << err;
  EXPECT_NE (std::string::npos, err.find ("cannot write " + path + ": Input/output error; 0 line(s) waiting")) << err;
  EXPECT_EQ (range (0, 3), read (path).ids);
}
#endif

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

namespace
{
  std::atomic<int> interruptions{ 0 };
  void interrupted (int) { ++interruptions; }
}

TEST_F (Log, AWriteInterruptedBySignalsGoesOnToTheEnd)
{
  const std::string path = this->dir_.path ("pipe");
  ASSERT_EQ (0, mkfifo (path.c_str (), 0600));
  const int reader = ::open (path.c_str (), O_RDONLY | O_NONBLOCK);
  ASSERT_GE (reader, 0);
  struct sigaction on{}, was{};
  on.sa_handler = interrupted;  // no SA_RESTART: a blocked write returns early
  sigaction (SIGUSR1, &on, &was);
  const std::string big = line (7, 1 << 18);  // four times a pipe's buffer
  std::string got;
  {
    LogFile log (at (path));
    std::atomic<bool> done{ false };
    const pthread_t writer = pthread_self ();
    std::thread signals ([&] {
      while (!done)
        {
          pthread_kill (writer, SIGUSR1);
          std::this_thread::sleep_for (std::chrono::microseconds (100));
        }
    });
    std::thread drain ([&] {
      char chunk[4096];
      while (got.size () < big.size ())
        {
          const bool returned = done;
          const ssize_t n = ::read (reader, chunk, sizeof chunk);
          if (n > 0)
            got.append (chunk, static_cast<size_t> (n));
          else if (returned)
            break;  // the pipe is empty and nothing more comes
          // Now and then a pause, in which a write that found the pipe full has nothing to show.
          std::this_thread::sleep_for (std::chrono::microseconds (got.size () % 8192 == 0 ? 2000 : 100));
        }
    });
    EXPECT_EQ (Written::Now, log.append (big));
    done = true;
    signals.join ();
    drain.join ();
    ::close (reader);  // so that what might still wait cannot block the end
  }
  sigaction (SIGUSR1, &was, nullptr);
  EXPECT_GT (interruptions.load (), 0);
  EXPECT_TRUE (got == big) << got.size () << " bytes of " << big.size ();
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
  EXPECT_EQ (0, c.invalid) << c.bad.front ();
  // A newline of the opener's after a long write it found in progress would leave an empty line.
  EXPECT_EQ (0, c.empty);
  EXPECT_EQ (std::set<int> (c.ids.begin (), c.ids.end ()).size (), size_t (2 * each));
  EXPECT_EQ (c.ids.size (), size_t (2 * each));
}

TEST_F (Log, ProcessesOpeningOneTornFileAtOnceEndItOnce)
{
  const std::string path = this->dir_.path ("alerts.jsonl");
  std::ofstream (path) << line (0) << "{\"id\":1,\"fil";
  int start[2];
  ASSERT_EQ (0, pipe (start));
  std::vector<pid_t> openers;
  const int processes = 6;
  for (int p = 0; p < processes; ++p)
    {
      const pid_t pid = fork ();
      if (pid == 0)
        {
          char go;
          ::close (start[1]);
          (void) !::read (start[0], &go, 1);  // both at once
          LogFile log (at (path));
          _exit (log.append (line (2 + p)) == Written::Now ? 0 : 1);
        }
      openers.push_back (pid);
    }
  ::close (start[0]);
  ::close (start[1]);
  for (pid_t pid : openers)
    {
      int status = 0;
      waitpid (pid, &status, 0);
      EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0);
    }
  Contents c = read (path);
  std::sort (c.ids.begin (), c.ids.end ());
  std::vector<int> ids{ 0 };
  for (int p = 0; p < processes; ++p)
    ids.push_back (2 + p);
  EXPECT_EQ (ids, c.ids);
  EXPECT_EQ (1, c.invalid);
  EXPECT_EQ (0, c.empty) << "ended twice";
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
  const bool grown = waitUntil (
    [&path] { return std::filesystem::exists (path) && std::filesystem::file_size (path) >= (8u << 20); },
    std::chrono::seconds (60), std::chrono::milliseconds (1));
  kill (pid, SIGKILL);
  waitpid (pid, nullptr, 0);
  ASSERT_TRUE (grown) << "the writer did not write 8 MiB in a minute";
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
