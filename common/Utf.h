// -*- C++ -*-
// The one conversion between UTF-16 (COM's strings, Windows' paths and
// messages) and UTF-8 (the log, the store, every path the programs take).
#ifndef COMMON_UTF_H
#define COMMON_UTF_H

#include "com_platform.h"

#include <cstddef>
#include <string>

typedef OLECHAR Utf16Char;  // Windows' wchar_t, the stand-in's char16_t

/// @a length UTF-16 units as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf8 (const Utf16Char *text, std::size_t length);

/// A NUL-ended UTF-16 text as UTF-8; null reads as empty.
std::string utf8 (const Utf16Char *text);

/// UTF-8 as UTF-16, as Windows' file functions take a path.
std::basic_string<Utf16Char> utf16 (const std::string &text);

#endif /* COMMON_UTF_H */
