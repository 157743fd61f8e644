// The log's file on Windows: FILE_APPEND_DATA; deletion seen through the
// handle at every write, rotation through a pending ReadDirectoryChangesW on
// the folder, whose status is read without a call (the file's identity is
// looked at only when a name changed, or a tenth of a second after the last
// look: the volume query behind GetFileInformationByHandle costs a hundred
// writes). Under Wine, whose
// appends are not atomic across processes, each write holds an AppendLock.
#include "AppendFile.h"
#include "AppendLock_win.h"
#include "Utf.h"
#include "WindowsOwners.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <utility>

namespace alertlog
{
  namespace
  {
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

    /// Changes of the names in a folder, asked for with an overlapped
    /// ReadDirectoryChangesW and looked at without a call: the request's
    /// status is a word in our memory, set when a change completes it.
    class FolderWatch
    {
    public:
      FolderWatch () = default;
      FolderWatch (const FolderWatch &) = delete;
      FolderWatch &operator= (const FolderWatch &) = delete;
      ~FolderWatch () { this->stop (); }

      /// Watching @a folder from now on; false where it cannot be watched.
      bool
      start (const std::wstring &folder)
      {
        this->folder_.reset (CreateFileW (folder.c_str (), FILE_LIST_DIRECTORY,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
        return this->ask ();
      }

      bool active () const { return this->asked_; }

      /// A name changed (or the request ended for another reason): look.
      bool
      changed () const
      {
        return *reinterpret_cast<const volatile ULONG_PTR *> (&this->request_.Internal) != STATUS_PENDING;
      }

      /// Takes what completed and asks for the next change; false when it
      /// cannot ask any more (the caller then looks at every write).
      bool
      next ()
      {
        DWORD bytes = 0;
        GetOverlappedResult (this->folder_.get (), &this->request_, &bytes, FALSE);
        this->asked_ = false;
        return this->ask ();
      }

    private:
      bool
      ask ()
      {
        this->request_ = OVERLAPPED{};
        this->asked_ = this->folder_
                       && ReadDirectoryChangesW (this->folder_.get (), this->buffer_, sizeof this->buffer_, FALSE,
                                                 FILE_NOTIFY_CHANGE_FILE_NAME, nullptr, &this->request_, nullptr);
        return this->asked_;
      }

      void
      stop ()
      {
        if (!this->asked_)
          return;
        // The request writes into this object until it is done; a cancelled
        // one ends at once (bounded all the same: this may run at exit).
        if (CancelIoEx (this->folder_.get (), &this->request_))
          WaitForSingleObject (this->folder_.get (), 2000);
        DWORD bytes = 0;
        GetOverlappedResult (this->folder_.get (), &this->request_, &bytes, FALSE);
        this->asked_ = false;
      }

      UniqueFileHandle folder_;
      OVERLAPPED request_{};
      bool asked_ = false;
      alignas (DWORD) char buffer_[4096];
    };

    // NtQueryInformationFile (FileInternalInformation): the file index alone,
    // without the volume query; documented in the DDK, taken from ntdll.
    struct IoStatus
    {
      union
      {
        LONG status;
        PVOID pointer;
      };
      ULONG_PTR information;
    };
    typedef LONG (WINAPI *QueryInformationFile) (HANDLE, IoStatus *, PVOID, ULONG, int);
    const int FILE_INTERNAL_INFORMATION = 6;

    HMODULE
    ntdll ()
    {
      return GetModuleHandleW (L"ntdll.dll");
    }

    /// @a h's file index, or false where the platform does not say. Where
    /// the quick query is refused (some file systems), the slow one answers.
    bool
    fileIndex (HANDLE h, LONGLONG &index)
    {
      static const QueryInformationFile query
        = reinterpret_cast<QueryInformationFile> (reinterpret_cast<void *> (GetProcAddress (ntdll (), "NtQueryInformationFile")));
      IoStatus io{};
      LARGE_INTEGER number{};
      if (query != nullptr && query (h, &io, &number, sizeof number, FILE_INTERNAL_INFORMATION) >= 0)
        {
          index = number.QuadPart;
          return true;
        }
      BY_HANDLE_FILE_INFORMATION info{};
      if (!GetFileInformationByHandle (h, &info))
        return false;
      index = static_cast<LONGLONG> ((static_cast<ULONGLONG> (info.nFileIndexHigh) << 32) | info.nFileIndexLow);
      return true;
    }

    /// Wine appends by position, not atomically across processes: there our
    /// writes take a lock shared by the file's writers, which Windows needs not.
    bool
    underWine ()
    {
      static const bool wine = GetProcAddress (ntdll (), "wine_get_version") != nullptr;
      return wine;
    }

    /// A byte far past any end of file, locked around each write where no
    /// shared lock could be had (it costs two wineserver round trips): it
    /// serialises our writers across processes and blocks nobody's append.
    OVERLAPPED
    lockPlace ()
    {
      OVERLAPPED at{};
      at.Offset = 0xFFFFFFFE;
      at.OffsetHigh = 0x7FFFFFFF;
      return at;
    }

    /// The folder @a path is in, to watch its names.
    std::wstring
    folderOf (const std::wstring &path)
    {
      wchar_t full[MAX_PATH];
      const DWORD n = GetFullPathNameW (path.c_str (), MAX_PATH, full, nullptr);
      if (n == 0 || n >= MAX_PATH)
        return std::wstring ();
      std::wstring folder (full, n);
      const std::wstring::size_type slash = folder.find_last_of (L"\\/");
      return slash == std::wstring::npos ? std::wstring () : folder.substr (0, slash + 1);
    }
  }

  struct AppendFile::Native
  {
    Native (const std::string &path, Diagnostics say)
      : widePath (utf16 (path)), appendLock (std::move (say), path)
    {
    }

    /// Whether a file is held, and whether it was deleted under us.
    struct Held
    {
      bool open, deleted;
    };
    Held
    held ()
    {
      AcquireSRWLockShared (&this->lock);
      const Held h{ static_cast<bool> (this->handle), deletion (this->handle.get ()) != Deletion::None };
      ReleaseSRWLockShared (&this->lock);
      return h;
    }

    /// Whether the file under the name is not the one we hold (a failed
    /// look says so too: the name is gone).
    bool
    renamed () const
    {
      const UniqueFileHandle named (CreateFileW (this->widePath.c_str (), FILE_READ_ATTRIBUTES,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
      LONGLONG theirs = 0;
      return !named || !fileIndex (named.get (), theirs) || theirs != this->index.load ();
    }

    /// Whether the name is to be looked at although no change was heard of:
    /// the directory-change word arrives when the system gets to it (under
    /// Wine, on a busy machine, twenty lines late), so a rename is also
    /// looked for at most this often, which bounds how late it is seen.
    static constexpr ULONGLONG LOOK_EVERY_MS = 100;
    bool lookDue () const { return GetTickCount64 () - this->lastLook.load (std::memory_order_relaxed) >= LOOK_EVERY_MS; }

    const std::wstring widePath;  // as the file functions take it, made once
    SRWLOCK lock = SRWLOCK_INIT;  // shared for writes, exclusive to swap the handle
    UniqueFileHandle handle;
    AppendLock appendLock;  // the handle's file's, where appends must be locked
    std::atomic<LONGLONG> index{ 0 };  // the open file's, from FileInternalInformation
    // Says when a name in the log's folder changed; where the folder can
    // give no such word, the name is looked at before every write.
    FolderWatch folder;
    bool watching = false;        // folder was tried
    std::atomic<ULONGLONG> lastLook{ 0 };  // GetTickCount64 of the last look at the name
    std::atomic<bool> stale{ false };  // moved, and opening the new one failed
    const bool lockAppends = underWine ();
  };

  AppendFile::AppendFile (const std::string &path, Diagnostics say)
    : path_ (path), native_ (new Native (path, std::move (say)))
  {
  }

  AppendFile::~AppendFile () = default;

  // Windows names the refusal well enough; its ACLs are the site's to read.
  std::string
  AppendFile::explain (Error error) const
  {
    return describe (error);
  }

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
    Native &n = *this->native_;
    const Native::Held held = n.held ();
    const bool open = held.open, deleted = held.deleted;
    if (open && !deleted && !n.stale && n.folder.active ())
      {
        // Asked again before the look: a change during it completes the next request.
        if (n.folder.changed ())
          n.folder.next ();
        else if (!n.lookDue ())
          return 0;  // another caller looked
      }
    n.lastLook.store (GetTickCount64 (), std::memory_order_relaxed);
    if (open && !deleted && !n.stale && !n.renamed ())
      return 0;
    const Error error = this->open ();
    n.stale = error != 0 && open;
    return error;
  }

  bool
  AppendFile::moved () const
  {
    Native &n = *this->native_;
    const Native::Held held = n.held ();
    if (!held.open || held.deleted || n.stale)
      return true;
    if (n.folder.active ())
      return n.folder.changed () || n.lookDue ();
    return n.renamed ();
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
    UniqueFileHandle fresh (create ());
    if (!fresh && GetLastError () == ERROR_ACCESS_DENIED)
      {
        // A file deleted while we hold it keeps its name until the last
        // handle goes: ours goes first, then the name is free.
        UniqueFileHandle doomed;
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
    LONGLONG index = 0;
    if (!fileIndex (fresh.get (), index))
      return GetLastError ();
    if (!n.watching)
      {
        // Before the first write: a rotation from now on is seen.
        n.watching = true;
        const std::wstring folder = folderOf (n.widePath);
        if (!folder.empty ())
          n.folder.start (folder);
      }
    AppendLock freshLock;  // its file's lock only: the swap below keeps our reports
    if (n.lockAppends)
      freshLock.attach (fresh.get ());
    AcquireSRWLockExclusive (&n.lock);
    n.handle.swap (fresh);
    n.appendLock.swap (freshLock);
    n.index = index;
    ReleaseSRWLockExclusive (&n.lock);
    fresh.reset ();  // the old one
    this->endTornTail ();
    return 0;
  }

  namespace
  {
    /// The file's size and last byte; false for an empty file or a failed read.
    bool
    tail (HANDLE h, std::uint64_t &size, char &last)
    {
      LARGE_INTEGER n{};
      DWORD got = 0;
      OVERLAPPED at{};
      if (!GetFileSizeEx (h, &n) || n.QuadPart <= 0)
        return false;
      size = static_cast<std::uint64_t> (n.QuadPart);
      at.Offset = static_cast<DWORD> ((size - 1) & 0xFFFFFFFF);
      at.OffsetHigh = static_cast<DWORD> ((size - 1) >> 32);
      return ReadFile (h, &last, 1, &got, &at) && got == 1;
    }
  }

  void
  AppendFile::endTornTail ()
  {
    HANDLE h = this->native_->handle.get ();
    if (tailStaysTorn ([h] (std::uint64_t &size, char &last) { return tail (h, size, last); }))
      this->torn_ = true;  // the next write ends it first
  }

  AppendFile::Error
  AppendFile::write (const char *data, std::size_t size, bool sync, Error &syncError, std::size_t &taken)
  {
    std::string ended;
    this->endTornLineFirst (data, size, ended);
    Native &n = *this->native_;
    Error error = 0;
    std::size_t done = 0;
    AcquireSRWLockShared (&n.lock);
    const bool shared = n.appendLock.attached ();
    if (shared)
      n.appendLock.lock ();
    OVERLAPPED place = lockPlace ();
    const bool locked
      = n.lockAppends && !shared && LockFileEx (n.handle.get (), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &place);
    // Every writer holds the lock: a line that another's write ended after
    // all needs no newline of ours, which would leave an empty line.
    std::uint64_t length = 0;
    char last = 0;
    if (!ended.empty () && (shared || locked) && tail (n.handle.get (), length, last) && last == '\n')
      {
        ++data;
        --size;
      }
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
    if (locked)
      {
        place = lockPlace ();
        UnlockFileEx (n.handle.get (), 0, 1, 0, &place);
      }
    if (shared)
      n.appendLock.unlock ();
    if (error == 0 && sync && !FlushFileBuffers (n.handle.get ()))
      syncError = GetLastError ();
    ReleaseSRWLockShared (&n.lock);
    const bool prefixed = !ended.empty () && data == ended.data ();
    if (error != 0)
      this->torn_ = tornAfter (data, done, prefixed);
    taken = takenOf (done, prefixed);
    return error;
  }
}
