// The lock that serialises appends to one file across processes.
#include "AppendLock_win.h"
#include "Programs.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using alertlog::AppendLock;

namespace
{
  // The environment variable that carries the file's path from runChild to the child's test.
  const char *const heldFile = "APPEND_LOCK_TEST_FILE";

  HANDLE
  openFile (const std::string &path)
  {
    // Sharing everything lets several handles to the file be open at once, and OPEN_ALWAYS makes
    // the file when it is not there. Append access without general write access puts each write at
    // the file's end.
    return CreateFileA (path.c_str (), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
  }

  /// Takes a lock on a thread of its own, and holds it until its end.
  class Holder
  {
  public:
    // Returns without waiting for the lock: takenWithin tells when the thread has it. The lock
    // must outlive this object, as the thread uses it by reference.
    explicit Holder (AppendLock &lock)
      : thread_ ([this, &lock] {
          lock.lock ();
          this->taken_.set_value ();
          this->release_.get_future ().wait ();
          lock.unlock ();
        })
    {
    }
    ~Holder ()
    {
      if (!this->takenWithin (std::chrono::milliseconds (0)))
        {
          // Its thread waits for good: end here, not at ctest's timeout.
          std::fprintf (stderr, "a writer never took the lock\n");
          // _Exit runs no destructors and need not flush streams, so the message is flushed by
          // hand.
          std::fflush (stderr);
          std::_Exit (1);
        }
      // Must come before join: the thread waits for this promise before it unlocks and ends.
      this->release ();
      this->thread_.join ();
    }

    bool takenWithin (std::chrono::milliseconds wait) { return this->took_.wait_for (wait) == std::future_status::ready; }
    void
    release ()
    {
      // A second set_value would throw, and the destructor releases again after a test has done
      // so.
      if (!this->released_)
        this->release_.set_value ();
      this->released_ = true;
    }

  private:
    std::promise<void> taken_, release_;
    std::future<void> took_ = taken_.get_future ();
    bool released_ = false;
    // Declared last, so that the promises and the future exist before the thread starts to use
    // them.
    std::thread thread_;
  };

  /// Runs this test program's @a test in a process of its own, with @a path
  /// in its environment; its exit code.
  DWORD
  runChild (const std::wstring &test, const std::string &path)
  {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW (nullptr, self, MAX_PATH);
    SetEnvironmentVariableA (heldFile, path.c_str ());
    // Without the first option gtest would skip the child's test for its DISABLED_ prefix.
    const DWORD code = programs::run (self, L"--gtest_also_run_disabled_tests --gtest_filter=" + test);
    SetEnvironmentVariableA (heldFile, nullptr);
    return code;
  }
}

namespace
{
  /// What a lock says, kept.
  struct Said
  {
    // Guards texts, as a lock reports from the thread that waits for it.
    std::mutex lock;
    std::vector<std::string> texts;
    alertlog::Diagnostics
    keep ()
    {
      // Captures this, so a Said has to be declared before the lock that reports to it.
      return [this] (const std::string &text) {
        std::lock_guard<std::mutex> guard (this->lock);
        this->texts.push_back (text);
      };
    }
  };
}

class Lock : public ::testing::Test
{
protected:
  void
  SetUp () override
  {
    this->path_ = this->dir_.path ("alerts.jsonl");
    this->file_.reset (openFile (this->path_));
    ASSERT_TRUE (this->file_);
  }

  TempDir dir_{ "append_lock_test" };
  std::string path_;
  // Declared after dir_ and so closed before the folder is removed.
  UniqueFileHandle file_;
};

TEST_F (Lock, ALiveHolderIsWaitedForWhateverNameTheFileWasOpenedBy)
{
  Said said;
  AppendLock mine, theirs (said.keep (), "alerts.jsonl");
  // The same file by a longer way: into the folder, up by "..", and down into it again by its
  // name.
  const std::string other = this->dir_.path ("..") + "\\" + std::filesystem::path (this->dir_.path ()).filename ().string ()
                            + "\\alerts.jsonl";
  const UniqueFileHandle otherFile (openFile (other));
  ASSERT_TRUE (otherFile);
  ASSERT_TRUE (mine.attach (this->file_.get ()));
  ASSERT_TRUE (theirs.attach (otherFile.get ()));

  Holder first (mine);
  ASSERT_TRUE (first.takenWithin (std::chrono::seconds (10)));
  Holder second (theirs);
  EXPECT_FALSE (second.takenWithin (std::chrono::milliseconds (300))) << "two writers at once";
  // Needed before the test ends: second is destroyed before first, and its destructor ends the
  // program if it has not had the lock.
  first.release ();
  EXPECT_TRUE (second.takenWithin (std::chrono::seconds (10))) << "the waiting writer never had it";
  second.release ();
  EXPECT_TRUE (said.texts.empty ()) << "a short wait is no news: " << said.texts.front ();
}

TEST_F (Lock, AWriterHeldUpForSecondsSaysOnceASecondWhoHoldsIt)
{
  Said said;
  AppendLock mine, theirs (said.keep (), "alerts.jsonl");
  ASSERT_TRUE (mine.attach (this->file_.get ()));
  ASSERT_TRUE (theirs.attach (this->file_.get ()));
  Holder first (mine);  // as a stopped process would, while it holds it
  ASSERT_TRUE (first.takenWithin (std::chrono::seconds (10)));
  Holder second (theirs);
  // Reports are due at 3, 4 and 5 s. The wait ends at about 5.5 s, so two are certain enough to
  // require and a third may come.
  EXPECT_FALSE (second.takenWithin (std::chrono::milliseconds (5500)));
  first.release ();
  EXPECT_TRUE (second.takenWithin (std::chrono::seconds (10)));
  second.release ();
  const std::string who = "alertlog: process " + std::to_string (GetCurrentProcessId ())
                          + " has held the append lock of alerts.jsonl for ";
  // Fatal, because the checks below index the first two texts.
  ASSERT_GE (said.texts.size (), 2u);
  EXPECT_LE (said.texts.size (), 3u) << "more than once a second";
  // rfind from position 0 finds only a match at the very start, so this checks how the text
  // begins.
  EXPECT_EQ (said.texts[0].rfind (who + "3 s or longer; every writer of that log waits for it", 0), 0u) << said.texts[0];
  EXPECT_EQ (said.texts[1].rfind (who + "4 s", 0), 0u) << said.texts[1];
}

TEST_F (Lock, ADeadHoldersLockIsTakenOver)
{
  AppendLock mine;
  ASSERT_TRUE (mine.attach (this->file_.get ()));  // the lock outlives its holder's process
  // 7 is the code the child gives to TerminateProcess. A failed assertion there would end it with
  // gtest's own code, 1, instead.
  ASSERT_EQ (7u, runChild (L"Child.DISABLED_DiesHoldingTheLock", this->path_)) << "the child never took the lock";
  Holder after (mine);
  EXPECT_TRUE (after.takenWithin (std::chrono::seconds (10)));
}

// Runs only as runChild's child. In an ordinary run the prefix keeps it out, since it ends its
// whole process.
TEST (Child, DISABLED_DiesHoldingTheLock)
{
  const char *path = std::getenv (heldFile);
  ASSERT_NE (nullptr, path);
  const HANDLE file = openFile (path);
  AppendLock lock;
  ASSERT_TRUE (lock.attach (file));
  lock.lock ();
  // Ends the process at once, with no destructors run, so the lock is never given back by unlock.
  TerminateProcess (GetCurrentProcess (), 7);
}
