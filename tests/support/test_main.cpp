// The tests' main: ACE is set up first, as Windows builds of ACE need it from
// any main() that is not ACE's own.
#include "ace/Init_ACE.h"
#include <gtest/gtest.h>

int
main (int argc, char **argv)
{
  ACE::init ();
  ::testing::InitGoogleTest (&argc, argv);
  const int result = RUN_ALL_TESTS ();
  ACE::fini ();
  return result;
}
