// -*- C++ -*-
// Bytes as lowercase hex, two digits a byte: the one way the house writes them.
#ifndef COMMON_HEX_H
#define COMMON_HEX_H

#include <string>

inline void
appendHex (std::string &out, unsigned char byte)
{
  static const char digits[] = "0123456789abcdef";
  out += digits[byte >> 4];
  out += digits[byte & 15];
}

inline void
appendHex (std::string &out, const std::string &bytes)
{
  for (const char c : bytes)
    appendHex (out, static_cast<unsigned char> (c));
}

inline std::string
hexOf (const std::string &bytes)
{
  std::string out;
  out.reserve (2 * bytes.size ());
  appendHex (out, bytes);
  return out;
}

#endif /* COMMON_HEX_H */
