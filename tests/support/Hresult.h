// HRESULTs as the tests compare them: a failure prints both in hex
// (0x80004005), as COM's documentation and our logs say them, not as signed
// decimals.
#ifndef TESTS_HRESULT_H
#define TESTS_HRESULT_H

#include "com_platform.h"

#include <cstdint>
#include <cstdio>
#include <ostream>

struct Hr
{
  HRESULT value;
};
inline bool operator== (Hr a, Hr b) { return a.value == b.value; }
inline bool operator!= (Hr a, Hr b) { return a.value != b.value; }
inline void
PrintTo (Hr h, std::ostream *out)
{
  char text[16];
  std::snprintf (text, sizeof text, "0x%08lx", static_cast<unsigned long> (static_cast<std::uint32_t> (h.value)));
  *out << text;
}

#define EXPECT_HR(actual, expected) EXPECT_EQ (Hr{ (actual) }, Hr{ (expected) })
#define ASSERT_HR(actual, expected) ASSERT_EQ (Hr{ (actual) }, Hr{ (expected) })
#define EXPECT_NE_HR(actual, other) EXPECT_NE (Hr{ (actual) }, Hr{ (other) })

#endif /* TESTS_HRESULT_H */
