// BSTRs, code pages and the thread's last error.
#include "comstandin/com.h"
#include "comstandin/testing.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
  // Kept per thread, so a test hook armed on one thread, or an error set there, leaves the others
  // alone.
  struct ThreadState
  {
    UINT codePage;  // 0: the process's
    // Counts down at each SysAllocStringLen: 1 fails the next call, 3 lets two through and fails
    // the third. It ends at 0, which means off, so it fires once.
    unsigned int failAllocationIn;
    // Counts down the same way, but only over MultiByteToWideChar calls that succeed with a target
    // buffer.
    unsigned int skewConversionIn;
    int skewDelta;
    comstandin::BstrCounts bstrs;
    DWORD lastError;
  };
  thread_local ThreadState this_thread = { 0, 0, 0, 0, { 0, 0 }, 0 };

  // Refuses 0, so callers resolve CP_ACP first, and read_process_code_page() can use 0 for an
  // unusable setting.
  bool
  supported (UINT codePage)
  {
    return codePage == 1252 || codePage == CP_UTF8;
  }

  /// The code page the locale names, and, where it names none of ours,
  /// what to say of the one taken instead.
  UINT
  locale_code_page (std::string &note)
  {
    const char *locale = nullptr;
    // The first variable that is set and not empty wins, so an empty LC_ALL still lets LANG
    // decide.
    for (const char *name : { "LC_ALL", "LC_CTYPE", "LANG" })
      {
        locale = std::getenv (name);
        if (locale != nullptr && *locale != '\0')
          break;
      }
    std::string codeset (locale != nullptr ? locale : "");
    // Keeps what stands between the dot and any '@': "de_DE.UTF-8@euro" gives "UTF-8", lowered
    // below to "utf-8". A name without a dot gives an empty code set.
    const std::string::size_type dot = codeset.find ('.');
    codeset = dot == std::string::npos ? std::string () : codeset.substr (dot + 1);
    codeset = codeset.substr (0, codeset.find ('@'));
    for (char &c : codeset)
      if (c >= 'A' && c <= 'Z')
        c = static_cast<char> (c - 'A' + 'a');
    if (codeset == "utf-8" || codeset == "utf8")
      return CP_UTF8;
    // No code set named (no locale, C, POSIX: a bare service): UTF-8, as
    // Windows' own UTF-8 code page, so that no text becomes '?'. Said, since
    // a host on Windows may have another.
    if (codeset.empty ())
      {
        note = "the locale names no code set: the ANSI code page is 65001 (UTF-8)";
        return CP_UTF8;
      }
    note = "the locale's code set " + codeset + " is not one of ours: the ANSI code page is 1252 (Windows-1252)";
    return 1252;
  }

  // A usable COMSTANDIN_ACP wins without a message. Otherwise the locale decides, and stderr is
  // told unless the variable was unset or empty and the locale itself named UTF-8.
  UINT
  read_process_code_page ()
  {
    std::string note;
    const char *acp = std::getenv ("COMSTANDIN_ACP");
    if (acp == nullptr || *acp == '\0')
      {
        const UINT cp = locale_code_page (note);
        if (!note.empty ())
          std::fprintf (stderr, "comstandin: %s; COMSTANDIN_ACP=%s chooses %s\n", note.c_str (),
                        cp == CP_UTF8 ? "1252" : "65001", cp == CP_UTF8 ? "Windows-1252" : "UTF-8");
        return cp;
      }
    // Digits only: strtoul would take "65001x", " 1252" and "-1".
    const bool digits = std::strspn (acp, "0123456789") == std::strlen (acp) && std::strlen (acp) <= 5;
    // At most five digits keep the number within UINT. Anything else becomes 0, which supported()
    // refuses.
    const UINT cp = digits ? static_cast<UINT> (std::strtoul (acp, nullptr, 10)) : 0;
    if (supported (cp))
      return cp;
    const UINT taken = locale_code_page (note);
    std::fprintf (stderr, "comstandin: COMSTANDIN_ACP=%s is not a code page of ours (1252 or 65001): "
                          "the ANSI code page is %u, from the locale\n", acp, taken);
    return taken;
  }

  UINT
  process_code_page ()
  {
    // Read once, at first use: later changes to the environment have no effect, and the message
    // appears at most once in a process.
    static const UINT cp = read_process_code_page ();
    return cp;
  }

  UINT
  thread_code_page ()
  {
    return this_thread.codePage != 0 ? this_thread.codePage : process_code_page ();
  }

  // Windows-1252 at 0x80-0x9F; the five bytes it leaves out map to the C1 controls, as on Windows.
  const char16_t cp1252_high[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
  };

  /// Writes what fits and counts everything: one pass both measures and converts.
  template <typename Unit>
  struct Sink
  {
    // May be null when capacity is 0, as in a measuring call, since nothing is then written
    // through it.
    Unit *target;
    std::size_t capacity;
    // Runs on past capacity, which is how callers notice a short buffer: five units into a
    // capacity of 3 store three and leave 5 here.
    std::size_t count;

    template <typename Value>
    void
    operator() (Value c)
    {
      if (this->count < this->capacity)
        this->target[this->count] = static_cast<Unit> (c);
      ++this->count;
    }
  };
  typedef Sink<char16_t> WideSink;
  typedef Sink<char> ByteSink;

  // Gives exactly one unit a byte: 0x80 takes table entry 0, U+20AC, while 0x41 and 0xE9 keep
  // their own value.
  void
  decode_1252 (const unsigned char *s, std::size_t n, WideSink &out)
  {
    for (std::size_t i = 0; i < n; ++i)
      out (s[i] >= 0x80 && s[i] < 0xA0 ? cp1252_high[s[i] - 0x80] : char16_t (s[i]));
  }

  /// False at the first invalid sequence when @a strict; otherwise each
  /// invalid part becomes one U+FFFD, as Windows cuts them: a lead byte with
  /// the continuation byte after it, even one out of the lead's range (an
  /// overlong form, a surrogate, past U+10FFFF), else the lone byte.
  bool
  decode_utf8 (const unsigned char *s, std::size_t n, bool strict, WideSink &out)
  {
    std::size_t i = 0;
    while (i < n)
      {
        const unsigned char b = s[i];
        if (b < 0x80)
          {
            out (b);
            ++i;
            continue;
          }
        std::size_t length;
        unsigned char low = 0x80, high = 0xBF;  // range of the second byte
        char32_t cp;
        // The leads left to the last branch cannot start a valid sequence: stray continuation
        // bytes, 0xC0 and 0xC1 (overlong forms only), and 0xF5 and up (past U+10FFFF).
        if (b >= 0xC2 && b <= 0xDF)      { length = 2; cp = b & 0x1F; }
        else if (b >= 0xE0 && b <= 0xEF) { length = 3; cp = b & 0x0F;
                                           // After 0xE0 a smaller second byte would be an overlong
                                           // form; after 0xED a larger one would encode a
                                           // surrogate.
                                           if (b == 0xE0) low = 0xA0;
                                           if (b == 0xED) high = 0x9F; }
        else if (b >= 0xF0 && b <= 0xF4) { length = 4; cp = b & 0x07;
                                           // After 0xF0 a smaller second byte would encode
                                           // something below U+10000; after 0xF4 a larger one
                                           // would pass U+10FFFF.
                                           if (b == 0xF0) low = 0x90;
                                           if (b == 0xF4) high = 0x8F; }
        else                             { length = 0; cp = 0; }

        // For a bad sequence, k ends as the number of bytes that one U+FFFD replaces. E2 82 41
        // stops at 41 with k = 2, giving U+FFFD and then 'A'. ED A0 80 gives two: one for ED A0,
        // one for the lone 80.
        std::size_t k = 1;
        if (length != 0)
          for (; k < length && i + k < n; ++k)
            {
              const unsigned char c = s[i + k];
              if (k == 1 && c >= 0x80 && c <= 0xBF && (c < low || c > high))
                {
                  // Only three- and four-byte leads narrow the range, so 2 is still below length
                  // and the test after the loop sees an invalid sequence.
                  k = 2;  // out of range, but taken with its lead
                  break;
                }
              if (c < 0x80 || c > 0xBF)
                break;
              // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
              cp = (cp << 6) | (c & 0x3F);
            }
        // Also catches a sequence cut off by the end of the input, where the loop stops with k
        // below length.
        if (length == 0 || k < length)
          {
            if (strict)
              return false;
            out (0xFFFD);
            i += k;
            continue;
          }
        if (cp >= 0x10000)
          {
            // Splits the remaining 20 bits into a surrogate pair: U+1F600 leaves 0xF600, which
            // gives D83D and DE00.
            cp -= 0x10000;
            out (static_cast<char16_t> (0xD800 + (cp >> 10)));
            out (static_cast<char16_t> (0xDC00 + (cp & 0x3FF)));
          }
        else
          out (static_cast<char16_t> (cp));
        i += length;
      }
    return true;
  }
}

namespace comstandin
{
  // Affects CP_THREAD_ACP conversions on the calling thread only; CP_ACP and GetACP() keep the
  // process's page. Passing 0 removes the override, and a refused page leaves the earlier one in
  // force.
  bool
  setThreadCodePage (UINT codePage)
  {
    if (codePage != 0 && !supported (codePage))
      return false;
    this_thread.codePage = codePage;
    return true;
  }

  UINT
  threadCodePage ()
  {
    return thread_code_page ();
  }

  // A BSTR freed on another thread counts as allocated here and freed there, so the two numbers
  // need not match on either thread.
  BstrCounts
  bstrCounts ()
  {
    return this_thread.bstrs;
  }

  // Counting starts with this thread's next SysAllocStringLen; 0 disarms it.
  void
  failAllocation (unsigned int nth)
  {
    this_thread.failAllocationIn = nth;
  }

  void
  skewConversion (unsigned int nth, int delta)
  {
    this_thread.skewConversionIn = nth;
    this_thread.skewDelta = delta;
  }
}

// Lays out a byte-length prefix, the text and a terminating NUL, and returns a pointer to the
// text. With a null text the characters stay uninitialized for the caller to fill; only the
// terminator is set.
extern "C" BSTR
SysAllocStringLen (const OLECHAR *text, UINT length)
{
  if (this_thread.failAllocationIn != 0 && --this_thread.failAllocationIn == 0)
    return nullptr;
  // The prefix holds the length in bytes, so that has to fit in 32 bits.
  const std::size_t bytes = std::size_t (length) * sizeof (OLECHAR);
  // Leaves room for the prefix and terminator within 32 bits. With two-byte units the longest
  // accepted length is 0x7FFFFFFC.
  if (bytes > 0xFFFFFFFFu - sizeof (std::uint32_t) - sizeof (OLECHAR))
    return nullptr;
  unsigned char *block = static_cast<unsigned char *> (
    std::malloc (sizeof (std::uint32_t) + bytes + sizeof (OLECHAR)));
  if (block == nullptr)
    return nullptr;
  const std::uint32_t prefix = static_cast<std::uint32_t> (bytes);
  std::memcpy (block, &prefix, sizeof prefix);
  // SysFreeString and SysStringByteLen step back by this same prefix size, so the three must
  // change together.
  BSTR s = reinterpret_cast<BSTR> (block + sizeof prefix);
  if (text != nullptr)
    std::memcpy (s, text, bytes);
  // The terminator is not counted in the prefix: two characters of two bytes store 4 there.
  s[length] = 0;
  ++this_thread.bstrs.allocated;
  return s;
}

// Stops at the first NUL. An empty text still gives a real BSTR of length 0, while a null one
// returns before it can use up a failAllocation() count.
extern "C" BSTR
SysAllocString (const OLECHAR *text)
{
  if (text == nullptr)
    return nullptr;
  UINT length = 0;
  while (text[length] != 0)
    ++length;
  return SysAllocStringLen (text, length);
}

// Takes only pointers that SysAllocStringLen returned, since the block to free starts before the
// text. Null is ignored and not counted.
extern "C" void
SysFreeString (BSTR text)
{
  if (text == nullptr)
    return;
  std::free (reinterpret_cast<unsigned char *> (text) - sizeof (std::uint32_t));
  ++this_thread.bstrs.freed;
}

// Reads the prefix instead of searching for a NUL, so embedded NULs count.
extern "C" UINT
SysStringByteLen (BSTR text)
{
  if (text == nullptr)
    return 0;
  std::uint32_t prefix;
  std::memcpy (&prefix, reinterpret_cast<unsigned char *> (text) - sizeof prefix, sizeof prefix);
  return prefix;
}

extern "C" UINT
SysStringLen (BSTR text)
{
  return SysStringByteLen (text) / sizeof (OLECHAR);
}

extern "C" UINT
GetACP ()
{
  return process_code_page ();
}

// The conversions set this only when they fail and never clear it, so look at it only after one
// has returned 0.
extern "C" DWORD
GetLastError ()
{
  return this_thread.lastError;
}

extern "C" void
SetLastError (DWORD error)
{
  this_thread.lastError = error;
}

// With targetLength 0 it only measures, returning the units needed. Any failure returns 0 with the
// reason in the last error. An explicit length gets no terminator unless the input includes one.
extern "C" int
MultiByteToWideChar (UINT codePage, DWORD flags, LPCCH text, int length, LPWSTR target, int targetLength)
{
  // Resolved before the checks, so that the flag rules and the decoder follow the real page.
  const UINT cp = codePage == CP_ACP ? process_code_page ()
    : codePage == CP_THREAD_ACP ? thread_code_page () : codePage;
  if (!supported (cp) || text == nullptr || length == 0 || length < -1 || targetLength < 0
      || (targetLength > 0 && target == nullptr))
    {
      SetLastError (ERROR_INVALID_PARAMETER);
      return 0;
    }
  const DWORD allowed = cp == CP_UTF8 ? MB_ERR_INVALID_CHARS : MB_ERR_INVALID_CHARS | MB_PRECOMPOSED;
  if ((flags & ~allowed) != 0)
    {
      SetLastError (ERROR_INVALID_FLAGS);
      return 0;
    }
  // -1: up to and with the NUL.
  const std::size_t n = length == -1 ? std::strlen (text) + 1 : std::size_t (length);
  const unsigned char *s = reinterpret_cast<const unsigned char *> (text);
  WideSink out = { target, std::size_t (targetLength), 0 };
  if (cp == CP_UTF8)
    {
      // Units decoded before the invalid sequence may already be in the target.
      if (!decode_utf8 (s, n, (flags & MB_ERR_INVALID_CHARS) != 0, out))
        {
          SetLastError (ERROR_NO_UNICODE_TRANSLATION);
          return 0;
        }
    }
  else
    decode_1252 (s, n, out);

  if (out.count > 0x7FFFFFFF)
    {
      SetLastError (ERROR_INVALID_PARAMETER);
      return 0;
    }
  // The target then holds the part that fitted, though the call reports 0.
  if (targetLength != 0 && out.count > std::size_t (targetLength))
    {
      SetLastError (ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
  int written = static_cast<int> (out.count);
  // Measuring calls are not counted, so a test can make the second call disagree with the first:
  // after skewConversion (1, -1), text measured as 6 units converts in full but reports 5.
  if (targetLength != 0 && this_thread.skewConversionIn != 0 && --this_thread.skewConversionIn == 0)
    written += this_thread.skewDelta;
  return written;
}

namespace
{
  /// False where Windows-1252 has no byte for @a c.
  bool
  encode_1252 (char16_t c, unsigned char &byte)
  {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF))
      {
        byte = static_cast<unsigned char> (c);
        return true;
      }
    // Finds U+20AC at index 0 and returns 0x80. U+0081 is in the table and maps to itself; U+0080
    // is not, so it has no byte.
    for (int i = 0; i < 32; ++i)
      if (cp1252_high[i] == c)
        {
          byte = static_cast<unsigned char> (0x80 + i);
          return true;
        }
    return false;
  }

  /// An unpaired surrogate becomes U+FFFD.
  void
  encode_utf8 (const char16_t *s, std::size_t n, ByteSink &out)
  {
    for (std::size_t i = 0; i < n; ++i)
      {
        char32_t c = s[i];
        // Reads the low surrogate through ++i, so the loop does not meet it again: D83D DE00
        // becomes U+1F600.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF)
          c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
        else if (c >= 0xD800 && c <= 0xDFFF)
          c = 0xFFFD;
        if (c < 0x80)
          out (static_cast<unsigned char> (c));
        else if (c < 0x800)
          {
            out (static_cast<unsigned char> (0xC0 | (c >> 6)));
            out (static_cast<unsigned char> (0x80 | (c & 0x3F)));
          }
        else if (c < 0x10000)
          {
            // U+20AC takes this branch and gives E2 82 AC.
            out (static_cast<unsigned char> (0xE0 | (c >> 12)));
            out (static_cast<unsigned char> (0x80 | ((c >> 6) & 0x3F)));
            out (static_cast<unsigned char> (0x80 | (c & 0x3F)));
          }
        else
          {
            out (static_cast<unsigned char> (0xF0 | (c >> 18)));
            out (static_cast<unsigned char> (0x80 | ((c >> 12) & 0x3F)));
            out (static_cast<unsigned char> (0x80 | ((c >> 6) & 0x3F)));
            out (static_cast<unsigned char> (0x80 | (c & 0x3F)));
          }
      }
  }
}

extern "C" int
WideCharToMultiByte (UINT codePage, DWORD flags, LPCWSTR text, int length, LPSTR target, int targetLength,
                     LPCCH defaultChar, LPBOOL usedDefault)
{
  const UINT cp = codePage == CP_ACP ? process_code_page ()
    : codePage == CP_THREAD_ACP ? thread_code_page () : codePage;
  // UTF-8 has a character for everything: a default makes no sense there.
  if (!supported (cp) || text == nullptr || length == 0 || length < -1 || targetLength < 0
      || (targetLength > 0 && target == nullptr)
      || (cp == CP_UTF8 && (defaultChar != nullptr || usedDefault != nullptr)))
    {
      SetLastError (ERROR_INVALID_PARAMETER);
      return 0;
    }
  // As Windows: no flag with UTF-8 (but WC_ERR_INVALID_CHARS, not ours).
  if ((flags & ~(cp == CP_UTF8 ? 0u : WC_NO_BEST_FIT_CHARS)) != 0)
    {
      SetLastError (ERROR_INVALID_FLAGS);
      return 0;
    }
  std::size_t n = 0;
  // The increment also counts the NUL, so "ab" gives 3 and the output ends up terminated.
  if (length == -1)
    while (text[n++] != 0)
      ;
  else
    n = std::size_t (length);

  ByteSink out = { target, std::size_t (targetLength), 0 };
  if (cp == CP_UTF8)
    encode_utf8 (text, n, out);
  else
    {
      const unsigned char fallback = defaultChar != nullptr ? static_cast<unsigned char> (*defaultChar) : '?';
      bool defaulted = false;
      for (std::size_t i = 0; i < n; ++i)
        {
          unsigned char byte;
          // Works unit by unit, so a surrogate pair yields two fallback bytes.
          if (!encode_1252 (text[i], byte))
            {
              byte = fallback;
              defaulted = true;
            }
          out (byte);
        }
      if (usedDefault != nullptr)
        *usedDefault = defaulted;
    }
  // A measuring call can fail here only by exceeding what an int can return, hence the different
  // error code.
  if (out.count > 0x7FFFFFFF || (targetLength != 0 && out.count > std::size_t (targetLength)))
    {
      SetLastError (targetLength != 0 ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_PARAMETER);
      return 0;
    }
  return static_cast<int> (out.count);
}
