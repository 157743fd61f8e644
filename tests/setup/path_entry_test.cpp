/*
 * Checks that adding a folder to a PATH string and removing it again cancel out exactly,
 * separators included. The table of rounds compares the string after one add, a second add and a
 * removal. The later tests repeat that cycle, then try removal among other entries and under
 * another spelling.
 */
#include "PathEntry.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::wstring dir = L"C:\\Program Files\\COMEventHandler\\";

struct Round {
  const char* name;
  std::wstring before, installed;
};

class MachinePath : public testing::TestWithParam<Round> {};

// Installed, then removed: the PATH is again exactly what it was.
TEST_P(MachinePath, IsGivenBackAsItWas)
{
  const Round& round = GetParam();
  const std::wstring installed = setup::path_with(round.before, dir);
  EXPECT_EQ(installed, round.installed);
  EXPECT_EQ(setup::path_with(installed, dir), installed) << "added twice";
  EXPECT_EQ(setup::path_without(installed, dir), round.before);
}

// A trailing separator is mirrored after the new entry, which lets removal restore it: ";" becomes
// ";" + dir + ";", while an empty string becomes dir alone.
INSTANTIATE_TEST_SUITE_P(Rounds, MachinePath, testing::Values(
  Round{"Plain", L"C:\\Windows;C:\\Site Tools", L"C:\\Windows;C:\\Site Tools;" + dir},
  Round{"EndingInSeparator", L"C:\\Windows;C:\\Site Tools;", L"C:\\Windows;C:\\Site Tools;" + dir + L";"},
  Round{"EndingInTwoSeparators", L"C:\\Windows;;", L"C:\\Windows;;" + dir + L";"},
  Round{"Empty", L"", dir},
  Round{"OnlyASeparator", L";", L";" + dir + L";"},
  Round{"EmptyEntriesKept", L"C:\\A;;C:\\B", L"C:\\A;;C:\\B;" + dir}),
  [](const testing::TestParamInfo<Round>& info) { return std::string(info.param.name); });

TEST(MachinePath, UpgradeCyclesLeaveNoTrace)
{
  for (const std::wstring before : {L"C:\\Windows", L"C:\\Windows;"}) {
    std::wstring path = before;
    // The first pass removes from a path that lacks the folder, so that must change nothing; a
    // separator gained or lost per cycle would add up.
    for (int cycle = 0; cycle < 3; ++cycle)
      path = setup::path_with(setup::path_without(path, dir), dir);
    EXPECT_EQ(setup::path_without(path, dir), before);
  }
}

// Entries the site added after the install stay where they are.
TEST(MachinePath, RemovalTakesOnlyItsEntry)
{
  EXPECT_EQ(setup::path_without(L"C:\\A;" + dir + L";C:\\Later", dir), L"C:\\A;C:\\Later");
  EXPECT_EQ(setup::path_without(dir + L";C:\\Later", dir), L"C:\\Later");
  EXPECT_EQ(setup::path_without(L"C:\\A;C:\\B", dir), L"C:\\A;C:\\B");
  // This entry begins with all of dir, so entries must be compared whole.
  EXPECT_EQ(setup::path_without(L"C:\\A;" + dir + L"Sub", dir), L"C:\\A;" + dir + L"Sub") << "not a prefix match";
}

// Windows compares folders without case, with or without the last backslash.
TEST(MachinePath, FolderIsFoundAsWindowsSpellsIt)
{
  const std::wstring spelled = L"c:\\PROGRAM FILES\\comeventhandler";
  // The spelling already present is kept, neither rewritten as dir nor joined by a second entry.
  EXPECT_EQ(setup::path_with(L"C:\\A;" + spelled, dir), L"C:\\A;" + spelled);
  EXPECT_EQ(setup::path_without(L"C:\\A;" + spelled, dir), L"C:\\A");
}

}  // namespace
