/*
 * Each conversion calls the platform twice, first without a target to measure, then into a string
 * of exactly that size.
 */
#include "Utf.h"

std::string
utf8 (const Utf16Char *text, std::size_t length)
{
  if (text == nullptr || length == 0)
    return std::string ();
  const int n = static_cast<int> (length);
  const int bytes = WideCharToMultiByte (CP_UTF8, 0, text, n, nullptr, 0, nullptr, nullptr);
  // The euro sign is one unit but three bytes; a failed measurement leaves the string empty.
  std::string out (static_cast<std::size_t> (bytes > 0 ? bytes : 0), '\0');
  if (bytes > 0)
    WideCharToMultiByte (CP_UTF8, 0, text, n, &out[0], bytes, nullptr, nullptr);
  return out;
}

std::string
utf8 (const Utf16Char *text)
{
  std::size_t length = 0;
  if (text != nullptr)
    while (text[length] != 0)
      ++length;
  return utf8 (text, length);
}

std::basic_string<Utf16Char>
utf16 (const std::string &text)
{
  // The explicit length keeps embedded NULs and counts no terminator; empty text gives 0 and stays
  // empty.
  const int n = MultiByteToWideChar (CP_UTF8, 0, text.data (), static_cast<int> (text.size ()), nullptr, 0);
  std::basic_string<Utf16Char> out (static_cast<std::size_t> (n > 0 ? n : 0), 0);
  if (n > 0)
    MultiByteToWideChar (CP_UTF8, 0, text.data (), static_cast<int> (text.size ()), &out[0], n);
  return out;
}
