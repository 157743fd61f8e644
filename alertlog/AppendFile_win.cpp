// The log's file on Windows: FILE_APPEND_DATA, identity by volume and file
// index, deletion seen through the handle.
#include "AppendFile.h"
#include "Utf.h"

#include <windows.h>

#include <algorithm>
#include <utility>

namespace alertlog
{
  namespace
  {
    /// Owns one file handle; closes it at its end (as WIL's unique_hfile).
    class UniqueHandle
    {
    public:
      explicit UniqueHandle (HANDLE h = INVALID_HANDLE_VALUE) : h_ (h) {}
      UniqueHandle (const UniqueHandle &) = delete;
      UniqueHandle &operator= (const UniqueHandle &) = delete;
      ~UniqueHandle () { this->reset (); }
      HANDLE get () const { return this->h_; }
      explicit operator bool () const { return this->h_ != INVALID_HANDLE_VALUE; }
      void
      reset (HANDLE h = INVALID_HANDLE_VALUE)
      {
        if (this->h_ != INVALID_HANDLE_VALUE)
          CloseHandle (this->h_);
        this->h_ = h;
      }
      void swap (UniqueHandle &other) { std::swap (this->h_, other.h_); }

    private:
      HANDLE h_;
    };

    /// Whether the file behind @a h was deleted: still under its name until
    /// its last handle closes (pending), or gone from its folder at once
    /// (POSIX semantics).
    enum class Deletion { None, Pending, Gone };
    Deletion
    deletion (HANDLE h)
    {
      FILE_STANDARD_INFO standard{};
      if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandleEx (h, FileStandardInfo, &standard, sizeof standard))
        return Deletion::None;
      return standard.DeletePending ? Deletion::Pending : standard.NumberOfLinks == 0 ? Deletion::Gone : Deletion::None;
    }

    bool
    sameFile (const BY_HANDLE_FILE_INFORMATION &a, const BY_HANDLE_FILE_INFORMATION &b)
    {
      return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh
        && a.nFileIndexLow == b.nFileIndexLow;
    }
  }

  struct AppendFile::Native
  {
    explicit Native (const std::string &path) : widePath (utf16 (path)) {}

    const std::wstring widePath;  // as the file functions take it, made once
    SRWLOCK lock = SRWLOCK_INIT;  // shared for writes, exclusive to swap the handle
    UniqueHandle handle;
    BY_HANDLE_FILE_INFORMATION identity{};
  };

  AppendFile::AppendFile (const std::string &path) : path_ (path), native_ (new Native (path)) {}

  AppendFile::~AppendFile () = default;

  std::string
  AppendFile::describe (Error error)
  {
    char *text = nullptr;
    const DWORD n = FormatMessageA (FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                      | FORMAT_MESSAGE_IGNORE_INSERTS,
                                    nullptr, static_cast<DWORD> (error), 0, reinterpret_cast<char *> (&text), 0,
                                    nullptr);
    std::string out = n > 0 ? std::string (text, n) : "error " + std::to_string (error);
    LocalFree (text);
    while (!out.empty () && (out.back () == '\n' || out.back () == '\r' || out.back () == '.'))
      out.pop_back ();
    return out;
  }

  AppendFile::Error
  AppendFile::openIfMoved ()
  {
    if (!this->moved ())
      return 0;
    std::lock_guard<std::mutex> guard (this->reopen_);
    return this->moved () ? this->open () : 0;
  }

  bool
  AppendFile::moved () const
  {
    Native &n = *this->native_;
    AcquireSRWLockShared (&n.lock);
    const bool open = static_cast<bool> (n.handle);
    const BY_HANDLE_FILE_INFORMATION ours = n.identity;
    const bool deleted = deletion (n.handle.get ()) != Deletion::None;
    ReleaseSRWLockShared (&n.lock);
    if (!open || deleted)
      return true;
    // Renamed or deleted under us (shared for delete, so rotation can rename it).
    const UniqueHandle named (CreateFileW (n.widePath.c_str (), FILE_READ_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!named)
      return true;
    BY_HANDLE_FILE_INFORMATION theirs{};
    return !(GetFileInformationByHandle (named.get (), &theirs) && sameFile (ours, theirs));
  }

  AppendFile::Error
  AppendFile::open ()
  {
    Native &n = *this->native_;
    const auto create = [&n] {
      return CreateFileW (n.widePath.c_str (), FILE_APPEND_DATA | FILE_READ_DATA | FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    UniqueHandle fresh (create ());
    if (!fresh && GetLastError () == ERROR_ACCESS_DENIED)
      {
        // A file deleted while we hold it keeps its name until the last
        // handle goes: ours goes first, then the name is free.
        UniqueHandle doomed;
        AcquireSRWLockExclusive (&n.lock);
        if (deletion (n.handle.get ()) == Deletion::Pending)
          doomed.swap (n.handle);
        ReleaseSRWLockExclusive (&n.lock);
        if (!doomed)
          return ERROR_ACCESS_DENIED;
        doomed.reset ();
        fresh.reset (create ());
      }
    if (!fresh)
      return GetLastError ();
    BY_HANDLE_FILE_INFORMATION id{};
    if (!GetFileInformationByHandle (fresh.get (), &id))
      return GetLastError ();
    AcquireSRWLockExclusive (&n.lock);
    n.handle.swap (fresh);
    n.identity = id;
    ReleaseSRWLockExclusive (&n.lock);
    fresh.reset ();  // the old one
    this->endTornTail ();
    return 0;
  }

  void
  AppendFile::endTornTail ()
  {
    HANDLE h = this->native_->handle.get ();
    if (tailStaysTorn ([h] (std::uint64_t &size, char &last) {
          LARGE_INTEGER n{};
          DWORD got = 0;
          OVERLAPPED at{};
          if (!GetFileSizeEx (h, &n) || n.QuadPart <= 0)
            return false;
          size = static_cast<std::uint64_t> (n.QuadPart);
          at.Offset = static_cast<DWORD> ((size - 1) & 0xFFFFFFFF);
          at.OffsetHigh = static_cast<DWORD> ((size - 1) >> 32);
          return ReadFile (h, &last, 1, &got, &at) && got == 1;
        }))
      this->torn_ = true;  // the next write ends it first
  }

  AppendFile::Error
  AppendFile::write (const char *data, std::size_t size, bool sync, bool &durable, Error &syncError)
  {
    std::string ended;
    this->endTornLineFirst (data, size, ended);
    Native &n = *this->native_;
    Error error = 0;
    std::size_t done = 0;
    AcquireSRWLockShared (&n.lock);
    while (done < size)
      {
        DWORD wrote = 0;
        const DWORD want = static_cast<DWORD> (std::min<std::size_t> (size - done, 1u << 30));
        if (!WriteFile (n.handle.get (), data + done, want, &wrote, nullptr))
          {
            error = GetLastError ();
            break;
          }
        done += wrote;
      }
    if (error == 0 && sync && !FlushFileBuffers (n.handle.get ()))
      {
        durable = false;
        syncError = GetLastError ();
      }
    ReleaseSRWLockShared (&n.lock);
    if (error != 0)
      this->torn_ = tornAfter (data, done, !ended.empty ());
    return error;
  }
}
