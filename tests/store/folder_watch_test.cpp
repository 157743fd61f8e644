// An idle loader over many files costs nothing: the folder's events say
// what changed, an unchanged file is neither read nor asked about in the
// store, and every file is still looked at now and then.
#include "FolderWatch.h"
#include "Loader.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace
{
  /// A store that counts what the loader asks of it.
  struct CountingStore : store::Store
  {
    bool claim (const std::string &, std::string &, bool &) override { return true; }
    // A file is known here by device and inode alone; both strings are ignored, so a renamed file
    // keeps its record. A pair not yet committed gives a default FileRecord.
    store::FileRecord
    file (std::uint64_t device, std::uint64_t inode, const std::string &, const std::string &) override
    {
      ++this->lookups;
      const auto known = this->ids.find ({ device, inode });
      return known == this->ids.end () ? store::FileRecord{}
                                       : store::FileRecord{ known->second, this->positions[known->second] };
    }
    void
    commit (std::vector<store::Piece> &pieces) override
    {
      ++this->commits;
      this->batches.push_back (0);
      for (store::Piece &p : pieces)
        {
          // An id of 0 means the piece's file has no record yet. New ids start at 1, because the
          // size is read before operator[] adds the entry, and the id is written back into the
          // caller's piece.
          if (p.id == 0)
            p.id = this->ids[{ p.device, p.inode }] = static_cast<std::int64_t> (this->ids.size () + 1);
          this->lines += p.lines.size ();
          this->batches.back () += p.lines.size ();
          // With several pieces under one id, the end of the last one in the batch stands as the
          // position.
          this->positions[p.id] = p.end;
        }
    }
    std::map<std::string, std::string> problems () override { return {}; }
    void problem (const std::string &, const std::string &) override {}

    std::map<std::pair<std::uint64_t, std::uint64_t>, std::int64_t> ids;
    std::map<std::int64_t, std::int64_t> positions;
    std::size_t lookups = 0, commits = 0, lines = 0;
    std::vector<std::size_t> batches;  ///< each commit's lines
  };

  // Each copy has the same writer and seq. CountingStore drops no repeats, so each whole copy
  // still counts as a line.
  const std::string LINE = "{\"time\":\"2026-12-26T08:00:00.000Z\",\"shortValue\":1,\"longValue\":2,\"firstText\":\"a\","
                           "\"secondText\":\"\",\"thirdText\":\"\",\"listText\":\"\",\"writer\":\"aaaaaaaaaaaaaaaa\",\"seq\":1}\n";

  void
  append (const std::string &path, const std::string &text)
  {
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the test's next step.
    std::ofstream (path, std::ios::binary | std::ios::app) << text;
  }
}

TEST (FolderWatch, SaysWhatChangedAndNowAndThenEverything)
{
  TempDir dir ("folder_watch_test");
  // An hour is far longer than the test runs, so no periodic whole look falls due and the later
  // answers come from events alone.
  store::FolderWatch watch (dir.path (), 1h);
  std::set<std::string> names;
  EXPECT_FALSE (watch.changed (names)) << "the first look is whole";
  EXPECT_TRUE (watch.changed (names));
  EXPECT_TRUE (names.empty ());
  append (dir.path ("a.jsonl"), "x\n");
  append (dir.path ("b.jsonl"), "x\n");
  std::filesystem::rename (dir.path ("b.jsonl"), dir.path ("b.jsonl.1"));
  EXPECT_TRUE (watch.changed (names));
  EXPECT_EQ (names, (std::set<std::string>{ "a.jsonl", "b.jsonl", "b.jsonl.1" }));
  // The same set is passed again and must end up with this one name: changed () replaces what the
  // last call left there.
  chmod (dir.path ("a.jsonl").c_str (), 0600);
  EXPECT_TRUE (watch.changed (names));
  EXPECT_EQ (names, (std::set<std::string>{ "a.jsonl" })) << "rights changed";

  store::FolderWatch often (dir.path (), 0s);
  EXPECT_FALSE (often.changed (names));
  EXPECT_FALSE (often.changed (names)) << "every look whole when a whole one is due each time";
}

TEST (FolderWatch, TheFolderGoneMakesEveryLookWhole)
{
  TempDir dir ("folder_watch_test");
  const std::string folder = dir.path ("out");
  std::filesystem::create_directory (folder);
  store::FolderWatch watch (folder, 1h);
  std::set<std::string> names;
  EXPECT_FALSE (watch.changed (names));
  // The watched directory now lives under another name, and the new one at the old path is a
  // different directory. Both later looks must therefore be whole, as events no longer vouch for
  // this path.
  std::filesystem::rename (folder, dir.path ("old"));
  std::filesystem::create_directory (folder);
  EXPECT_FALSE (watch.changed (names));
  EXPECT_FALSE (watch.changed (names));

  // Nor is a folder that could not be watched.
  store::FolderWatch none (dir.path ("missing"), 1h);
  EXPECT_FALSE (none.changed (names));
  std::filesystem::create_directory (dir.path ("missing"));
  EXPECT_FALSE (none.changed (names));
}

TEST (Loader, AnIdlePassReadsNothingAndAsksTheStoreNothing)
{
  TempDir dir ("folder_watch_test");
  for (int i = 0; i < 50; ++i)
    append (dir.path ("10.0.0." + std::to_string (i) + ".jsonl"), LINE + LINE);
  CountingStore s;
  store::Loader loader (dir.path (), s, 1000);
  EXPECT_EQ (loader.pass (), 100u);
  EXPECT_EQ (s.lookups, 50u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ (loader.pass (), 0u);
  EXPECT_EQ (s.lookups, 50u) << "an idle pass asked the store about a file";
  // The 100 lines stay below the batch of 1000, so nothing forces a commit before the pass ends.
  EXPECT_EQ (s.commits, 1u) << "the small files in one transaction";

  // A line added, a line being written, a rotation: those files alone.
  append (dir.path ("10.0.0.7.jsonl"), LINE);
  append (dir.path ("10.0.0.8.jsonl"), LINE.substr (0, 20));
  std::filesystem::rename (dir.path ("10.0.0.9.jsonl"), dir.path ("10.0.0.9.jsonl.1"));
  EXPECT_EQ (loader.pass (), 1u);
  // Three more lookups: files 7 and 8, and 9 under its new name. Only file 7 yields a line, since
  // 8's has no newline yet and 9 was already loaded to its end.
  EXPECT_EQ (s.lookups, 53u);
  EXPECT_EQ (loader.pass (), 0u);
  EXPECT_EQ (s.lookups, 53u);
  append (dir.path ("10.0.0.8.jsonl"), LINE.substr (20));
  EXPECT_EQ (loader.pass (), 1u);
}

// A transaction is as many lines as the batch, whatever files they are of.
TEST (Loader, ATransactionIsABatchOfLinesAcrossFiles)
{
  TempDir dir ("folder_watch_test");
  int n = 0;
  for (const int lines : { 3, 1, 2, 2, 5 })
    {
      std::string text;
      for (int i = 0; i < lines; ++i)
        text += LINE;
      append (dir.path ("10.0.0." + std::to_string (++n) + ".jsonl"), text);
    }
  CountingStore s;
  store::Loader loader (dir.path (), s, 4);
  EXPECT_EQ (loader.pass (), 13u);
  // Taken in name order, the first commit holds 3 + 1 lines, the second 2 + 2, the third four of
  // the last file's five, and the fourth the line left over.
  EXPECT_EQ (s.batches, (std::vector<std::size_t>{ 4, 4, 4, 1 }));
}
