// What a host declares its log holds: each writer's last seq in the log and
// its rotated files, read on from where the last look ended (a look costs
// what was written since), a file gone forgotten with its writers, and
// alert-declare's lines as the store reads them.
#include "AlertRow.h"
#include "Declarer.h"
#include "LogFile.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace
{
  typedef std::map<std::string, std::int64_t> Writers;

  std::string
  line (const std::string &writer, std::int64_t seq, const std::string &text = "t")
  {
    return "{\"time\":\"2026-12-26T08:00:00.000Z\",\"shortValue\":1,\"longValue\":2,\"firstText\":\"" + text
           + "\",\"secondText\":\"\",\"thirdText\":\"\",\"listText\":\"\",\"writer\":\"" + writer
           + "\",\"seq\":" + std::to_string (seq) + "}\n";
  }

  const std::string A = "aaaaaaaaaaaaaaaa", B = "bbbbbbbbbbbbbbbb";

  class Declarer : public ::testing::Test
  {
  protected:
    void
    append (const std::string &name, const std::string &text) const
    {
      std::ofstream (this->dir_.path (name), std::ios::binary | std::ios::app) << text;
    }
    /// A look by a declarer that goes on from the last one's state, as each run does.
    Writers
    look ()
    {
      store::HeldWriters held (this->state_);
      held.look (this->log_);
      this->state_ = held.state ();
      return held.writers ();
    }

    TempDir dir_{ "declarer_test" };
    const std::string log_ = dir_.path ("alertlog.jsonl");
    std::string state_;
  };
}

// A declaration's stamp is now, in the server's own form (the store
// refuses any other, and orders a host's declarations by it).
TEST (Declaration, IsStampedNowInTheServersForm)
{
  const auto utc = [] (std::time_t t) {
    char text[32];
    std::strftime (text, sizeof text, "%Y-%m-%dT%H:%M:%S", std::gmtime (&t));
    return std::string (text);
  };
  const std::string before = utc (std::time (nullptr)), stamp = store::stampNow (), after = utc (std::time (nullptr));
  ASSERT_EQ (stamp.size (), 24u) << stamp;
  EXPECT_EQ (stamp.substr (19, 1) + stamp.substr (23), ".Z") << stamp;
  EXPECT_TRUE (stamp.substr (0, 19) == before || stamp.substr (0, 19) == after) << stamp << " at " << before;
  std::string reason;
  store::Declaration d;
  EXPECT_TRUE (store::parseDeclaration ("{\"declared\":\"" + stamp + "\",\"every\":60}", d, reason)) << reason;
}

TEST (WriterAndSeq, OnlyAnAlertLinesOwn)
{
  std::string w;
  std::int64_t s = 0;
  EXPECT_TRUE (store::writerAndSeq (line (A, 7).substr (0, line (A, 7).size () - 1), w, s));
  EXPECT_EQ (w, A);
  EXPECT_EQ (s, 7);
  for (const std::string &bad : { std::string ("not json"), line (A, 7).substr (0, 40),
                                 std::string ("{\"writer\":\"ABCDEFABCDEFABCD\",\"seq\":1}"),
                                 std::string ("{\"writer\":\"aaaaaaaaaaaaaaaa\",\"seq\":0}"),
                                 std::string ("{\"writer\":\"aaaaaaaaaaaaaaaa\",\"seq\":18446744073709551615}"),
                                 std::string ("{\"writer\":\"aaaaaaaaaaaaaaaa\",\"seq\":\"1\"}") })
    EXPECT_FALSE (store::writerAndSeq (bad, w, s)) << bad;
}

TEST_F (Declarer, EachWriterOfTheLogAndItsRotationsWithItsLastSeq)
{
  this->append ("alertlog.jsonl.2", line (A, 1) + line (A, 2));
  this->append ("alertlog.jsonl.1", line (A, 3) + line (B, 1));
  this->append ("alertlog.jsonl", line (B, 2) + "not an alert\n" + line (A, 9).substr (0, 50));  // A's 9 being written
  this->append ("other.jsonl", line ("cccccccccccccccc", 5));
  EXPECT_EQ (this->look (), (Writers{ { A, 3 }, { B, 2 } }));
  this->append ("alertlog.jsonl", line (A, 9).substr (50));
  EXPECT_EQ (this->look (), (Writers{ { A, 9 }, { B, 2 } }));
  // Rotated by renaming: read on where it was, not again.
  std::filesystem::rename (this->dir_.path ("alertlog.jsonl"), this->dir_.path ("alertlog.jsonl.0"));
  this->append ("alertlog.jsonl", line (B, 3));
  EXPECT_EQ (this->look (), (Writers{ { A, 9 }, { B, 3 } }));
  // The oldest removed: its writers' seqs there are no longer held.
  std::filesystem::remove (this->dir_.path ("alertlog.jsonl.2"));
  std::filesystem::remove (this->dir_.path ("alertlog.jsonl.1"));
  std::filesystem::remove (this->dir_.path ("alertlog.jsonl.0"));
  EXPECT_EQ (this->look (), (Writers{ { B, 3 } }));
}

TEST_F (Declarer, ALookReadsOnlyWhatWasWrittenSince)
{
  std::string lines;
  for (int s = 1; s <= 1000; ++s)
    lines += line (A, s);
  this->append ("alertlog.jsonl", lines);
  EXPECT_EQ (this->look (), (Writers{ { A, 1000 } }));
  // A seq changed in place, behind the position (1000 is 9000 now): a look
  // that read the file again would see it.
  {
    std::fstream f (this->log_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp (static_cast<std::streamoff> (lines.find ("\"seq\":1000}") + 6));
    f << "9";
  }
  this->append ("alertlog.jsonl", line (A, 1001));
  const std::string state = this->state_;
  EXPECT_EQ (this->look (), (Writers{ { A, 1001 } }));
  // Without the state, or with one not ours (whole or in part), it is read whole.
  for (const std::string &other : { std::string (), std::string ("not a state we wrote\n"), state + "file x\n" })
    {
      this->state_ = other;
      EXPECT_EQ (this->look (), (Writers{ { A, 9000 } })) << other;
    }
  // The same state again: read on from it, and nothing read once at the end.
  this->state_ = state;
  EXPECT_EQ (this->look (), (Writers{ { A, 1001 } }));
  EXPECT_EQ (this->look (), (Writers{ { A, 1001 } }));
}

TEST_F (Declarer, AFileEmptiedOrNewUnderAReusedInodeIsReadFromItsStart)
{
  this->append ("alertlog.jsonl", line (A, 1) + line (A, 2) + line (A, 3));
  EXPECT_EQ (this->look (), (Writers{ { A, 3 } }));
  // Emptied in place and written again, shorter.
  std::ofstream (this->log_, std::ios::trunc) << line (B, 1);
  EXPECT_EQ (this->look (), (Writers{ { B, 1 } }));
  // The same size and inode, another first line (another time).
  {
    std::string other = line (A, 7);
    other.replace (other.find ("08:00"), 5, "09:00");
    std::fstream f (this->log_, std::ios::in | std::ios::out | std::ios::binary);
    f << other;
  }
  EXPECT_EQ (this->look (), (Writers{ { A, 7 } }));
}

TEST_F (Declarer, ALineLongerThanARead)
{
  this->append ("alertlog.jsonl", line (A, 1) + line (A, 2, std::string (3 << 20, 'x')));
  EXPECT_EQ (this->look (), (Writers{ { A, 2 } }));
  this->append ("alertlog.jsonl", line (A, 3, std::string (2 << 20, 'y')).substr (0, 1 << 20));
  EXPECT_EQ (this->look (), (Writers{ { A, 2 } })) << "still being written";
}

// The program as the timer runs it: the lines it appends are declarations
// the store reads, one a writer, or the host alone.
TEST_F (Declarer, TheProgramAppendsWhatTheStoreReads)
{
  const std::string to = this->dir_.path ("declared");
  const std::string run = std::string (ALERT_DECLARE) + " --every 60 --to " + to + " " + this->log_ + " 2>&1";
  const auto declared = [&to] {
    std::ifstream in (to + "/declarations.jsonl");
    std::vector<store::Declaration> out;
    for (std::string l; std::getline (in, l);)
      {
        store::Declaration d;
        std::string reason;
        EXPECT_TRUE (store::isDeclaration (l) && store::parseDeclaration (l, d, reason)) << l << ": " << reason;
        out.push_back (d);
      }
    return out;
  };
  ASSERT_EQ (std::system (run.c_str ()), 0);
  ASSERT_EQ (declared ().size (), 1u);
  EXPECT_EQ (declared ()[0].writer, "") << "a host with no writer declares itself";
  EXPECT_EQ (declared ()[0].every, 60);
  this->append ("alertlog.jsonl", line (A, 4) + line (B, 2));
  ASSERT_EQ (std::system (run.c_str ()), 0);
  const auto all = declared ();
  ASSERT_EQ (all.size (), 3u);
  EXPECT_EQ (all[1].writer + " " + std::to_string (all[1].last), A + " 4");
  EXPECT_EQ (all[2].writer + " " + std::to_string (all[2].last), B + " 2");
  EXPECT_LE (all[0].declared, all[1].declared);
  EXPECT_NE (std::system ((std::string (ALERT_DECLARE) + " --every 0 --to " + to + " x 2>/dev/null").c_str ()), 0);
  EXPECT_NE (std::system ((std::string (ALERT_DECLARE) + " --to /proc/nowhere " + this->log_ + " 2>/dev/null").c_str ()), 0);
  const std::string said = this->log_ + ".version";
  EXPECT_EQ (std::system ((std::string (ALERT_DECLARE) + " --version >" + said).c_str ()), 0);
  std::ifstream version (said);
  std::string first;
  std::getline (version, first);
  EXPECT_EQ (first, "alert-declare (COMEventHandler " COMEH_VERSION ")");
}

// A log opened where the process has no standard input is on descriptor 0,
// and as open as any other.
TEST_F (Declarer, AFileOnDescriptorZeroIsOpen)
{
  this->append ("alertlog.jsonl", line (A, 1));
  const int saved = dup (0);
  ASSERT_GE (saved, 0);
  close (0);
  bool opened = false;
  {
    store::LogFile f (this->log_);
    opened = static_cast<bool> (f);
  }
  dup2 (saved, 0);
  close (saved);
  EXPECT_TRUE (opened);
}
