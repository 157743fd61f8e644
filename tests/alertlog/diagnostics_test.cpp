// Where the server's diagnostics go when the place beside the log refuses
// them: /dev/full stands for a full volume (it opens, and every write fails).
#include "Diagnostics.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace
{
  std::string
  contents (const std::string &path)
  {
    std::ifstream in (path);
    std::stringstream all;
    all << in.rdbuf ();
    return all.str ();
  }

  class Diagnostics : public ::testing::Test
  {
  protected:
    void SetUp () override
    {
      char name[] = "/tmp/diagnostics_test.XXXXXX";
      const int fd = mkstemp (name);
      ASSERT_GE (fd, 0);
      close (fd);
      this->second_ = name;
    }
    void TearDown () override { std::remove (this->second_.c_str ()); }

    /// Opens the second place, counting how often it is asked to.
    std::function<std::FILE *()>
    second (const char *path = nullptr)
    {
      return [this, path] {
        ++this->opened_;
        return std::fopen (path != nullptr ? path : this->second_.c_str (), "a");
      };
    }

    std::string second_;
    int opened_ = 0;
  };
}

TEST_F (Diagnostics, StayBesideTheLogWhileItTakesThem)
{
  const std::string first = this->second_ + ".first";
  {
    alertlog::FallbackDiagnostics d (std::fopen (first.c_str (), "a"), first, this->second ());
    d.say ("one\n");
    d.say ("two\n");
    EXPECT_FALSE (d.fellBack ());
  }
  EXPECT_EQ (contents (first), "one\ntwo\n");
  EXPECT_EQ (this->opened_, 0);
  std::remove (first.c_str ());
}

TEST_F (Diagnostics, GoToTheSecondPlaceWhenTheFirstRefusesOrIsMissing)
{
  struct Row
  {
    const char *what;
    bool full;  // else the first place could not be opened at all
  } rows[] = { { "a full volume", true }, { "no first place", false } };
  for (const Row &row : rows)
    {
      SCOPED_TRACE (row.what);
      std::fclose (std::fopen (this->second_.c_str (), "w"));
      this->opened_ = 0;
      {
        alertlog::FallbackDiagnostics d (row.full ? std::fopen ("/dev/full", "a") : nullptr, "/dev/full", this->second ());
        d.say ("cannot write\n");
        d.say ("written again\n");
        EXPECT_TRUE (d.fellBack ());
      }
      EXPECT_EQ (contents (this->second_),
                 "alertlog: cannot write to /dev/full; what follows goes here\ncannot write\nwritten again\n");
      EXPECT_EQ (this->opened_, 1);
    }
}

TEST_F (Diagnostics, WhenNeitherPlaceTakesThemNothingBreaks)
{
  alertlog::FallbackDiagnostics d (std::fopen ("/dev/full", "a"), "/dev/full", this->second ("/dev/full"));
  d.say ("lost\n");
  d.say ("lost too\n");
  EXPECT_TRUE (d.fellBack ());
  EXPECT_EQ (this->opened_, 1);  // the second place is tried once, not at every text
}
