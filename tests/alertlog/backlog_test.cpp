// The backlog alone: what it keeps within its bound, what it drops, the
// order it gives lines back in, and a write-out that fails part of the way.
#include "Backlog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using alertlog::Backlog;

namespace
{
  std::string
  line (int id, size_t size)
  {
    std::string l = std::to_string (id) + ":";
    l.resize (size - 1, 'x');
    return l + "\n";
  }

  /// What a write-out hands over, chunk by chunk, refusing from chunk @a
  /// failFrom on, of which it takes the first @a partly bytes.
  struct Sink
  {
    size_t failFrom = SIZE_MAX;
    size_t partly = 0;
    std::vector<std::string> chunks;
    size_t
    operator() (const std::string &chunk)
    {
      if (this->chunks.size () >= this->failFrom)
        {
          if (this->partly > 0)
            this->chunks.push_back (chunk.substr (0, this->partly));
          return this->partly;
        }
      this->chunks.push_back (chunk);
      return chunk.size ();
    }
  };
}

TEST (Backlog, KeepsWithinItsBoundDroppingTheOldest)
{
  struct Row
  {
    const char *what;
    size_t bound;
    std::vector<size_t> sizes;   // of the lines kept, in order
    size_t lines, bytes;
    std::uint64_t dropped;
    std::string first;           // the oldest line left, its id
  } rows[] = {
    { "nothing", 100, {}, 0, 0, 0, "" },
    { "all fit", 100, { 10, 20, 30 }, 3, 60, 0, "0:" },
    { "exactly the bound", 60, { 10, 20, 30 }, 3, 60, 0, "0:" },
    { "one byte over", 59, { 10, 20, 30 }, 2, 50, 1, "1:" },
    { "the oldest go first", 50, { 30, 30, 10, 10 }, 3, 50, 1, "1:" },
    { "a line over the bound stays alone", 50, { 10, 10, 80 }, 1, 80, 2, "2:" },
    { "and goes when the next comes", 50, { 80, 10 }, 1, 10, 1, "1:" },
  };
  for (const Row &row : rows)
    {
      SCOPED_TRACE (row.what);
      Backlog b (row.bound);
      for (size_t i = 0; i < row.sizes.size (); ++i)
        b.keep (line (static_cast<int> (i), row.sizes[i]));
      EXPECT_EQ (b.lines (), row.lines);
      EXPECT_EQ (b.bytes (), row.bytes);
      EXPECT_EQ (b.dropped (), row.dropped);
      EXPECT_EQ (b.empty (), row.lines == 0);
      Sink out;
      EXPECT_TRUE (b.writeOut (std::ref (out), 1u << 20, 1u << 20));
      std::string all;
      for (const std::string &c : out.chunks)
        all += c;
      EXPECT_EQ (all.substr (0, row.first.size ()), row.first);
      EXPECT_TRUE (b.empty ());
      EXPECT_EQ (b.bytes (), 0u);
    }
}

TEST (Backlog, WritesOutInChunksOfWholeLinesOldestFirst)
{
  struct Row
  {
    const char *what;
    std::vector<size_t> sizes;
    size_t chunk, first;
    std::vector<size_t> chunks;  // the sizes handed over
  } rows[] = {
    { "three lines a chunk", std::vector<size_t> (10, 30), 100, 100, { 90, 90, 90, 30 } },
    { "exactly full chunks", std::vector<size_t> (4, 50), 100, 100, { 100, 100 } },
    { "a line longer than a chunk goes whole, alone", { 30, 250, 30, 30 }, 100, 100, { 30, 250, 60 } },
    { "and first", { 250, 30 }, 100, 100, { 250, 30 } },
    // What a file still failing is tried with: one line, not a chunk.
    { "the oldest line alone first", std::vector<size_t> (5, 30), 100, 0, { 30, 90, 30 } },
    { "a smaller first chunk", std::vector<size_t> (6, 30), 100, 60, { 60, 90, 30 } },
  };
  for (const Row &row : rows)
    {
      SCOPED_TRACE (row.what);
      Backlog b (1000);
      std::string expected;
      for (size_t i = 0; i < row.sizes.size (); ++i)
        {
          b.keep (line (static_cast<int> (i), row.sizes[i]));
          expected += line (static_cast<int> (i), row.sizes[i]);
        }
      Sink out;
      ASSERT_TRUE (b.writeOut (std::ref (out), row.chunk, row.first));
      std::vector<size_t> sizes;
      std::string all;
      for (const std::string &c : out.chunks)
        {
          sizes.push_back (c.size ());
          all += c;
        }
      EXPECT_EQ (sizes, row.chunks);
      EXPECT_EQ (all, expected);
    }
}

TEST (Backlog, AWriteOutThatFailsKeepsWhatDidNotGoForLater)
{
  Backlog b (1000);
  for (int i = 0; i < 6; ++i)
    b.keep (line (i, 30));
  Sink failing;
  failing.failFrom = 1;  // the first chunk goes, then the file fails
  EXPECT_FALSE (b.writeOut (std::ref (failing), 60, 60));
  EXPECT_EQ (failing.chunks.size (), 1u);
  EXPECT_EQ (b.lines (), 4u);
  EXPECT_EQ (b.bytes (), 120u);
  // Recovered: the rest, in order, and nothing twice.
  Sink out;
  EXPECT_TRUE (b.writeOut (std::ref (out), 60, 60));
  std::string all = failing.chunks[0];
  for (const std::string &c : out.chunks)
    all += c;
  std::string expected;
  for (int i = 0; i < 6; ++i)
    expected += line (i, 30);
  EXPECT_EQ (all, expected);
  // A chunk taken part of the way: the lines in whole go, the one cut and
  // those after it stay, to go again whole.
  for (const size_t partly : { size_t (0), size_t (30), size_t (45), size_t (60) })
    {
      SCOPED_TRACE (partly);
      Backlog cut (1000);
      for (int i = 0; i < 3; ++i)
        cut.keep (line (i, 30));
      Sink part;
      part.failFrom = 0;
      part.partly = partly;
      EXPECT_EQ (cut.writeOut (std::ref (part), 100, 100), partly == 90);
      EXPECT_EQ (cut.lines (), 3 - partly / 30);
      Sink rest;
      EXPECT_TRUE (cut.writeOut (std::ref (rest), 100, 100));
      ASSERT_EQ (rest.chunks.size (), partly == 90 ? 0u : 1u);
      EXPECT_EQ (rest.chunks[0].substr (0, 2), std::to_string (partly / 30) + ":");
    }
  // Drops are counted until the owner has said so.
  Backlog small (30);
  small.keep (line (0, 30));
  small.keep (line (1, 30));
  EXPECT_EQ (small.dropped (), 1u);
  small.forgetDropped ();
  EXPECT_EQ (small.dropped (), 0u);
}
