/*
 * Opens, identifies and reads files through Win32 handles that keep nobody else out, and lists a
 * folder's names. look and the LogFile constructor both open through openShared, and look and
 * state both fill a FileState by stateOf, so states from either compare field by field. handle_
 * keeps the open HANDLE as an integer from the constructor to the destructor. kind, state and read
 * need it open, so test the object first.
 */
#include "LogFile.h"
#include "Utf.h"

#include <windows.h>

namespace store
{
  namespace
  {
    std::string
    message (DWORD code)
    {
      wchar_t *text = nullptr;
      // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the call allocate the text and store its address in
      // text, hence the cast; LocalFree below releases it.
      const DWORD n = FormatMessageW (FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                        | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, code, 0, reinterpret_cast<wchar_t *> (&text), 0, nullptr);
      std::string s = n != 0 && text != nullptr ? utf8 (text) : std::string ();
      LocalFree (text);
      // System texts tend to end in a full stop and a line break; without them "Access is denied"
      // can stand inside a longer message.
      while (!s.empty () && (s.back () == '\n' || s.back () == '\r' || s.back () == '.' || s.back () == ' '))
        s.pop_back ();
      return s.empty () ? "error " + std::to_string (code) : s;
    }

    /// The file itself (a link, not what it points at), whatever it is
    /// (a folder too), shared with its writer and whoever renames or removes it.
    HANDLE
    openShared (const std::string &path, DWORD access)
    {
      // FILE_FLAG_OPEN_REPARSE_POINT opens the link itself, and FILE_FLAG_BACKUP_SEMANTICS is what
      // lets a folder be opened.
      return CreateFileW (utf16 (path).c_str (), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    }

    bool
    stateOf (HANDLE h, FileState &s)
    {
      BY_HANDLE_FILE_INFORMATION i;
      FILE_BASIC_INFO basic;
      // Two calls, since the first has identity and size but no change time. s is written only
      // when both succeed.
      if (!GetFileInformationByHandle (h, &i)
          || !GetFileInformationByHandleEx (h, FileBasicInfo, &basic, sizeof basic))
        return false;
      s.device = i.dwVolumeSerialNumber;
      // Widened before the shift, as a DWORD has no room for it: high 1 and low 2 give 4294967298.
      s.inode = static_cast<std::uint64_t> (i.nFileIndexHigh) << 32 | i.nFileIndexLow;
      s.size = static_cast<std::int64_t> (static_cast<std::uint64_t> (i.nFileSizeHigh) << 32 | i.nFileSizeLow);
      // Moves with every write and change of attributes or rights.
      s.changed = basic.ChangeTime.QuadPart;
      return true;
    }

    bool
    missing (DWORD code)
    {
      return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
    }
  }

  bool
  folderNames (const std::string &folder, std::vector<std::string> &names, std::string &why)
  {
    WIN32_FIND_DATAW found;
    const HANDLE find = FindFirstFileExW (utf16 (folder + "\\*").c_str (), FindExInfoBasic, &found,
                                          FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE)
      {
        why = message (GetLastError ());
        return false;
      }
    do
      names.push_back (utf8 (found.cFileName));
    while (FindNextFileW (find, &found));
    FindClose (find);
    return true;
  }

  Look
  look (const std::string &path, FileState &state)
  {
    const HANDLE h = openShared (path, FILE_READ_ATTRIBUTES);
    if (h == INVALID_HANDLE_VALUE)
      return missing (GetLastError ()) ? Look::GONE : Look::FAILED;
    const bool got = stateOf (h, state);
    CloseHandle (h);
    return got ? Look::THERE : Look::FAILED;
  }

  LogFile::LogFile (const std::string &path)
  {
    const HANDLE h = openShared (path, GENERIC_READ);
    if (h == INVALID_HANDLE_VALUE)
      {
        const DWORD code = GetLastError ();
        if (missing (code))
          this->gone_ = true;
        else
          this->why_ = "cannot open it: " + message (code);
        return;
      }
    this->handle_ = reinterpret_cast<std::intptr_t> (h);
    FILE_ATTRIBUTE_TAG_INFO tag;
    // openShared opens a link rather than failing on it, so it is turned away here; INVALID keeps
    // the destructor from closing the handle twice.
    if (GetFileInformationByHandleEx (h, FileAttributeTagInfo, &tag, sizeof tag)
        && (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
      {
        CloseHandle (h);
        this->handle_ = INVALID;
        this->why_ = "a symbolic link";
      }
  }

  LogFile::~LogFile ()
  {
    if (this->handle_ != INVALID)
      CloseHandle (reinterpret_cast<HANDLE> (this->handle_));
  }

  std::string
  LogFile::kind () const
  {
    const HANDLE h = reinterpret_cast<HANDLE> (this->handle_);
    switch (GetFileType (h))
      {
      case FILE_TYPE_PIPE: return "a FIFO";
      case FILE_TYPE_CHAR: return "a device";
      case FILE_TYPE_DISK: break;
      default: return "not a regular file";
      }
    BY_HANDLE_FILE_INFORMATION i;
    if (GetFileInformationByHandle (h, &i) && (i.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
      return "a folder";
    return std::string ();
  }

  bool
  LogFile::state (FileState &out)
  {
    if (stateOf (reinterpret_cast<HANDLE> (this->handle_), out))
      return true;
    this->why_ = message (GetLastError ());
    return false;
  }

  long long
  LogFile::read (char *to, std::size_t n, std::int64_t offset)
  {
    // The offset goes with each call, split in halves: 4294967301 is OffsetHigh 1 and Offset 5.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD> (static_cast<std::uint64_t> (offset));
    at.OffsetHigh = static_cast<DWORD> (static_cast<std::uint64_t> (offset) >> 32);
    DWORD got = 0;
    // ReadFile counts in a DWORD; a longer request is cut to 1 GiB, and the caller must go on from
    // the count returned.
    const DWORD asked = n > 0x40000000u ? 0x40000000u : static_cast<DWORD> (n);
    if (ReadFile (reinterpret_cast<HANDLE> (this->handle_), to, asked, &got, &at))
      return got;
    const DWORD code = GetLastError ();
    // With an OVERLAPPED, reading at the end of the file fails with this code instead of giving 0
    // bytes.
    if (code == ERROR_HANDLE_EOF)
      return 0;
    this->why_ = message (code);
    return -1;
  }
}
