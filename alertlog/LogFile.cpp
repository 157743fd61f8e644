#include "LogFile.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#if !defined (_WIN32)
#  include <csignal>
#  include <ctime>
#  include <fcntl.h>
#  include <pthread.h>
#  include <sys/file.h>
#  include <sys/stat.h>
#  include <unistd.h>
#endif

namespace alertlog
{
  namespace
  {
    // Waiting lines go out together, in writes of whole lines up to this size.
    constexpr size_t FLUSH_CHUNK = 1u << 20;

    /// Whether the file's last line was left unended by a crash. A last byte
    /// that is not a newline may also be another process in the middle of a
    /// write (the file grows a page at a time while it writes): that line
    /// ends within moments, a torn one stays as it is.
    template <typename Probe>
    bool
    tornTail (Probe probe)
    {
      std::uint64_t size = 0;
      char last = '\n';
      if (!probe (size, last) || size == 0 || last == '\n')
        return false;
      for (int look = 0; look < 5; ++look)
        {
          std::this_thread::sleep_for (std::chrono::milliseconds (20));
          std::uint64_t now = 0;
          if (!probe (now, last) || last == '\n')
            return false;
          if (now == size)
            return true;
          size = now;
        }
      return false;  // busy with other writers, whose lines end themselves
    }

#if defined (_WIN32)
    std::wstring
    wide (const std::string &utf8)
    {
      const int n = MultiByteToWideChar (CP_UTF8, 0, utf8.data (), static_cast<int> (utf8.size ()), nullptr, 0);
      std::wstring out (static_cast<size_t> (n), L'\0');
      MultiByteToWideChar (CP_UTF8, 0, utf8.data (), static_cast<int> (utf8.size ()), &out[0], n);
      return out;
    }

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
#else
    /// SIGPIPE held back on this thread for one write to a pipe, so that a
    /// reader that went away is an error (EPIPE) and never ends the process;
    /// the process's own dispositions stay as they are.
    class NoSigpipe
    {
    public:
      NoSigpipe ()
      {
        sigemptyset (&this->pipe_);
        sigaddset (&this->pipe_, SIGPIPE);
        sigset_t pending;
        sigpending (&pending);
        this->wasPending_ = sigismember (&pending, SIGPIPE) == 1;
        pthread_sigmask (SIG_BLOCK, &this->pipe_, &this->old_);
      }
      NoSigpipe (const NoSigpipe &) = delete;
      NoSigpipe &operator= (const NoSigpipe &) = delete;
      ~NoSigpipe ()
      {
        if (this->raised_ && !this->wasPending_)
          {
            const timespec none{ 0, 0 };
            sigtimedwait (&this->pipe_, nullptr, &none);
          }
        pthread_sigmask (SIG_SETMASK, &this->old_, nullptr);
      }
      void raised () { this->raised_ = true; }

    private:
      sigset_t pipe_, old_;
      bool wasPending_ = false, raised_ = false;
    };
#endif
  }

#if defined (_WIN32)
  std::string
  narrow (const wchar_t *text)
  {
    const int n = WideCharToMultiByte (CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out (static_cast<size_t> (n > 0 ? n - 1 : 0), '\0');
    if (n > 1)
      WideCharToMultiByte (CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
    return out;
  }
#endif

  LogFile::Settings
  LogFile::fromEnvironment ()
  {
    Settings s;
#if defined (_WIN32)
    const wchar_t *path = _wgetenv (L"ALERTLOG_FILE");
    s.path = path != nullptr && *path != L'\0' ? narrow (path) : "alertlog.jsonl";
#else
    const char *path = std::getenv ("ALERTLOG_FILE");
    s.path = path != nullptr && *path != '\0' ? path : "alertlog.jsonl";
#endif
    const char *sync = std::getenv ("ALERTLOG_SYNC");
    s.sync = sync != nullptr && std::strcmp (sync, "1") == 0;
    return s;
  }

  LogFile::LogFile (Settings settings)
    : settings_ (std::move (settings))
#if defined (_WIN32)
    , widePath_ (wide (settings_.path))
#endif
  {
  }

  LogFile::~LogFile ()
  {
    {
      std::lock_guard<std::mutex> guard (this->lock_);
      if (!this->backlog_.empty () && !this->flushBacklog ())
        std::fprintf (this->settings_.diagnostics, "alertlog: %zu line(s) never written to %s: %s; %llu dropped before\n",
                      this->backlog_.size (), this->settings_.path.c_str (), describe (this->lastError_).c_str (),
                      static_cast<unsigned long long> (this->dropped_));
    }
#if defined (_WIN32)
    if (this->handle_ != INVALID_HANDLE_VALUE)
      CloseHandle (this->handle_);
#else
    if (this->fd_ >= 0)
      ::close (this->fd_);
#endif
  }

  namespace
  {
    enum : int { WAITING = 0, LEAD = 1, WRITTEN, KEPT, NOT_DURABLE };

    Written
    written (int state)
    {
      return state == WRITTEN ? Written::Now : state == KEPT ? Written::Later : Written::NotDurable;
    }
  }

  Written
  LogFile::append (std::string line)
  {
    if (!this->troubled_.load (std::memory_order_acquire))
      {
        Waiter me (line);
        {
          std::lock_guard<std::mutex> guard (this->queueLock_);
          this->queue_.push_back (&me);
          if (!this->leading_)
            {
              this->leading_ = true;
              me.state.store (LEAD, std::memory_order_relaxed);
            }
        }
        const int state = wait (me);
        return state == LEAD ? this->lead (me) : written (state);
      }
    std::lock_guard<std::mutex> guard (this->lock_);
    this->keep (std::move (line));
    if (this->flushBacklog ())
      return Written::Now;
    this->report (this->lastError_);
    return Written::Later;
  }

  int
  LogFile::wait (Waiter &w)
  {
    // Spin first: a write takes microseconds, and waking a sleeper costs more.
    for (int spins = 0; spins < 2000 && w.state.load (std::memory_order_acquire) == WAITING; ++spins)
      {
#if defined (__x86_64__) || defined (__i386__)
        __builtin_ia32_pause ();
#endif
      }
    // Through the lock in any case: the teller may still hold it, and the
    // waiter's lock must outlive that.
    std::unique_lock<std::mutex> guard (w.lock);
    w.told.wait (guard, [&w] { return w.state.load (std::memory_order_acquire) != WAITING; });
    return w.state.load (std::memory_order_acquire);
  }

  void
  LogFile::tell (Waiter &w, int state)
  {
    std::lock_guard<std::mutex> guard (w.lock);
    w.state.store (state, std::memory_order_release);
    w.told.notify_one ();
  }

  Written
  LogFile::lead (Waiter &me)
  {
    // The leader writes what is queued, and goes on with what queued up
    // meanwhile for a few rounds: it is running, while a waiter handed the
    // lead may first have to be woken.
    constexpr int ROUNDS = 8;
    int mine = WAITING;
    std::vector<Waiter *> batch;
    std::string joined;
    for (int round = 0;; ++round)
      {
        {
          std::lock_guard<std::mutex> guard (this->queueLock_);
          batch.clear ();
          batch.swap (this->queue_);
        }
        const std::string *whole = &batch.front ()->line;
        if (batch.size () > 1)
          {
            size_t size = 0;
            for (const Waiter *w : batch)
              size += w->line.size ();
            joined.clear ();
            joined.reserve (size);
            for (const Waiter *w : batch)
              joined += w->line;
            whole = &joined;
          }
        const int state = this->writeBatch (*whole, batch);
        if (round == 0)
          mine = state;
        bool more;
        {
          std::lock_guard<std::mutex> guard (this->queueLock_);
          more = !this->queue_.empty ();
          if (!more)
            this->leading_ = false;
          else if (round + 1 == ROUNDS)
            tell (*this->queue_.front (), LEAD);
        }
        // Once told, a waiter returns and its line is gone: nothing of it is touched after.
        for (Waiter *w : batch)
          if (w != &me)
            tell (*w, state);
        if (!more || round + 1 == ROUNDS)
          return written (mine);
      }
  }

  int
  LogFile::writeBatch (const std::string &whole, const std::vector<Waiter *> &batch)
  {
    bool durable = true;
    Error error = this->openIfMoved ();
    if (error == 0)
      error = this->writeWhole (whole.data (), whole.size (), durable);
    if (error == 0 && durable)
      return WRITTEN;
    std::lock_guard<std::mutex> guard (this->lock_);
    int state = NOT_DURABLE;
    if (error != 0)
      {
        for (const Waiter *w : batch)
          this->keep (w->line);
        this->troubled_.store (true, std::memory_order_release);
        state = KEPT;
      }
    else
      error = this->syncError_;
    this->lastError_ = error;
    this->report (error);
    return state;
  }

  void
  LogFile::retry ()
  {
    if (!this->troubled_.load (std::memory_order_acquire))
      return;
    std::lock_guard<std::mutex> guard (this->lock_);
    if (!this->flushBacklog ())
      this->report (this->lastError_);
  }

  size_t
  LogFile::waiting () const
  {
    std::lock_guard<std::mutex> guard (this->lock_);
    return this->backlog_.size ();
  }

  std::uint64_t
  LogFile::dropped () const
  {
    std::lock_guard<std::mutex> guard (this->lock_);
    return this->dropped_;
  }

  void
  LogFile::endTornLineFirst (const char *&data, size_t &size, std::string &buffer)
  {
    // A write that stopped part of the way left its line unended: end it in
    // the same write as what follows, so nothing is glued to it.
    if (!this->torn_.exchange (false))
      return;
    buffer.reserve (size + 1);
    buffer.append (1, '\n').append (data, size);
    data = buffer.data ();
    size = buffer.size ();
  }

  bool
  LogFile::tornAfter (const char *data, size_t done, bool wasTorn)
  {
    // A write that failed before its first byte leaves the line it was to
    // end unended still; one cut short, unless it stopped right after a newline.
    return done == 0 ? wasTorn : data[done - 1] != '\n';
  }

  void
  LogFile::keep (std::string line)
  {
    this->backlogSize_ += line.size ();
    this->backlog_.push_back (std::move (line));
    // Full: the oldest go, counted; the newest line always stays.
    while (this->backlogSize_ > this->settings_.backlogBytes && this->backlog_.size () > 1)
      {
        this->backlogSize_ -= this->backlog_.front ().size ();
        this->backlog_.pop_front ();
        ++this->dropped_;
      }
  }

  bool
  LogFile::flushBacklog ()
  {
    Error error = this->openIfMoved ();
    std::string chunk;
    while (error == 0 && !this->backlog_.empty ())
      {
        size_t lines = 0;
        chunk.clear ();
        for (const std::string &line : this->backlog_)
          {
            if (lines > 0 && chunk.size () + line.size () > FLUSH_CHUNK)
              break;
            chunk += line;
            ++lines;
          }
        bool durable = true;  // a failed sync is reported; the lines are in the file all the same
        error = this->writeWhole (chunk.data (), chunk.size (), durable);
        if (error == 0)
          for (; lines > 0; --lines)
            {
              this->backlogSize_ -= this->backlog_.front ().size ();
              this->backlog_.pop_front ();
            }
      }
    if (error != 0)
      {
        this->lastError_ = error;
        return false;
      }
    if (this->troubled_.load (std::memory_order_relaxed))
      {
        std::fprintf (this->settings_.diagnostics, "alertlog: %s written again: every waiting line written out, %llu dropped\n",
                      this->settings_.path.c_str (), static_cast<unsigned long long> (this->dropped_));
        this->dropped_ = 0;
        this->lastReport_ = {};
        this->troubled_.store (false, std::memory_order_release);
      }
    return true;
  }

  void
  LogFile::report (Error error)
  {
    const auto t = std::chrono::steady_clock::now ();
    if (this->lastReport_ != std::chrono::steady_clock::time_point{}
        && t - this->lastReport_ < std::chrono::seconds (1))
      return;
    this->lastReport_ = t;
    std::fprintf (this->settings_.diagnostics, "alertlog: cannot write %s: %s; %zu line(s) waiting, %llu dropped\n",
                  this->settings_.path.c_str (), describe (error).c_str (), this->backlog_.size (),
                  static_cast<unsigned long long> (this->dropped_));
  }

#if defined (_WIN32)
  std::string
  LogFile::describe (Error error)
  {
    char *text = nullptr;
    const DWORD n = FormatMessageA (FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                      | FORMAT_MESSAGE_IGNORE_INSERTS,
                                    nullptr, error, 0, reinterpret_cast<char *> (&text), 0, nullptr);
    std::string out = n > 0 ? std::string (text, n) : "error " + std::to_string (error);
    LocalFree (text);
    while (!out.empty () && (out.back () == '\n' || out.back () == '\r' || out.back () == '.'))
      out.pop_back ();
    return out;
  }

  LogFile::Error
  LogFile::openIfMoved ()
  {
    if (!this->moved ())
      return 0;
    std::lock_guard<std::mutex> guard (this->reopen_);
    return this->moved () ? this->open () : 0;
  }

  bool
  LogFile::moved () const
  {
    AcquireSRWLockShared (const_cast<SRWLOCK *> (&this->handleLock_));
    const bool open = this->handle_ != INVALID_HANDLE_VALUE;
    const BY_HANDLE_FILE_INFORMATION ours = this->identity_;
    const bool deleted = deletion (this->handle_) != Deletion::None;
    ReleaseSRWLockShared (const_cast<SRWLOCK *> (&this->handleLock_));
    if (!open || deleted)
      return true;
    // Renamed or deleted under us (shared for delete, so rotation can rename it).
    HANDLE named = CreateFileW (this->widePath_.c_str (), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (named == INVALID_HANDLE_VALUE)
      return true;
    BY_HANDLE_FILE_INFORMATION theirs{};
    const bool same = GetFileInformationByHandle (named, &theirs) && sameFile (ours, theirs);
    CloseHandle (named);
    return !same;
  }

  LogFile::Error
  LogFile::open ()
  {
    const auto create = [this] {
      return CreateFileW (this->widePath_.c_str (), FILE_APPEND_DATA | FILE_READ_DATA | FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    HANDLE h = create ();
    if (h == INVALID_HANDLE_VALUE && GetLastError () == ERROR_ACCESS_DENIED)
      {
        // A file deleted while we hold it keeps its name until the last
        // handle goes: ours goes first, then the name is free.
        HANDLE doomed = INVALID_HANDLE_VALUE;
        AcquireSRWLockExclusive (&this->handleLock_);
        if (deletion (this->handle_) == Deletion::Pending)
          std::swap (doomed, this->handle_);
        ReleaseSRWLockExclusive (&this->handleLock_);
        if (doomed == INVALID_HANDLE_VALUE)
          return ERROR_ACCESS_DENIED;
        CloseHandle (doomed);
        h = create ();
      }
    if (h == INVALID_HANDLE_VALUE)
      return GetLastError ();
    BY_HANDLE_FILE_INFORMATION id{};
    if (!GetFileInformationByHandle (h, &id))
      {
        const Error error = GetLastError ();
        CloseHandle (h);
        return error;
      }
    AcquireSRWLockExclusive (&this->handleLock_);
    HANDLE old = this->handle_;
    this->handle_ = h;
    this->identity_ = id;
    ReleaseSRWLockExclusive (&this->handleLock_);
    if (old != INVALID_HANDLE_VALUE)
      CloseHandle (old);
    this->endTornTail ();
    return 0;
  }

  void
  LogFile::endTornTail ()
  {
    HANDLE h = this->handle_;
    if (tornTail ([h] (std::uint64_t &size, char &last) {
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

  LogFile::Error
  LogFile::writeWhole (const char *data, size_t size, bool &durable)
  {
    std::string ended;
    this->endTornLineFirst (data, size, ended);
    Error error = 0;
    size_t done = 0;
    AcquireSRWLockShared (&this->handleLock_);
    while (done < size)
      {
        DWORD n = 0;
        const DWORD want = static_cast<DWORD> (std::min<size_t> (size - done, 1u << 30));
        if (!WriteFile (this->handle_, data + done, want, &n, nullptr))
          {
            error = GetLastError ();
            break;
          }
        done += n;
      }
    if (error == 0 && this->settings_.sync && !FlushFileBuffers (this->handle_))
      {
        durable = false;
        this->syncError_ = GetLastError ();
      }
    ReleaseSRWLockShared (&this->handleLock_);
    if (error != 0)
      this->torn_ = tornAfter (data, done, !ended.empty ());
    return error;
  }
#else
  std::string
  LogFile::describe (Error error)
  {
    char text[256];
    return strerror_r (static_cast<int> (error), text, sizeof text);
  }

  LogFile::Error
  LogFile::openIfMoved ()
  {
    if (this->fd_.load (std::memory_order_acquire) >= 0 && !this->moved ())
      return 0;
    std::lock_guard<std::mutex> guard (this->reopen_);
    if (this->fd_.load (std::memory_order_acquire) >= 0 && !this->moved ())
      return 0;  // another caller was first
    return this->open ();
  }

  bool
  LogFile::moved () const
  {
    struct stat st;
    return ::stat (this->settings_.path.c_str (), &st) != 0
      || static_cast<std::uint64_t> (st.st_ino) != this->inode_.load (std::memory_order_acquire)
      || static_cast<std::uint64_t> (st.st_dev) != this->device_.load (std::memory_order_acquire);
  }

  LogFile::Error
  LogFile::open ()
  {
    const int fresh = ::open (this->settings_.path.c_str (), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fresh < 0)
      return static_cast<Error> (errno);
    struct stat st;
    if (::fstat (fresh, &st) != 0)
      {
        const Error error = static_cast<Error> (errno);
        ::close (fresh);
        return error;
      }
    const int fd = this->fd_.load (std::memory_order_acquire);
    if (fd < 0)
      this->fd_.store (fresh, std::memory_order_release);
    else
      {
        // Writers keep using the same descriptor; from now on it is the new file.
        ::dup2 (fresh, fd);
        ::close (fresh);
      }
    this->regular_ = S_ISREG (st.st_mode);
    this->device_.store (static_cast<std::uint64_t> (st.st_dev), std::memory_order_release);
    this->inode_.store (static_cast<std::uint64_t> (st.st_ino), std::memory_order_release);
    this->endTornTail ();
    return 0;
  }

  void
  LogFile::endTornTail ()
  {
    const int fd = this->fd_.load (std::memory_order_acquire);
    if (!this->regular_)
      return;
    // A crash in the middle of a line (ours or another process's) left it
    // unended; one opener at a time looks, across processes too.
    int readable = ::open (this->settings_.path.c_str (), O_RDONLY | O_CLOEXEC);
    if (readable < 0)
      return;
    ::flock (fd, LOCK_EX);
    if (tornTail ([readable] (std::uint64_t &size, char &last) {
          struct stat st;
          if (::fstat (readable, &st) != 0 || st.st_size <= 0)
            return false;
          size = static_cast<std::uint64_t> (st.st_size);
          return ::pread (readable, &last, 1, st.st_size - 1) == 1;
        }))
      {
        const char newline = '\n';
        if (::write (fd, &newline, 1) != 1)
          this->torn_ = true;
      }
    ::flock (fd, LOCK_UN);
    ::close (readable);
  }

  LogFile::Error
  LogFile::writeWhole (const char *data, size_t size, bool &durable)
  {
    std::string ended;
    this->endTornLineFirst (data, size, ended);
    const int fd = this->fd_.load (std::memory_order_acquire);
    Error error = 0;
    size_t done = 0;
    {
      // Only what is not a regular file can raise SIGPIPE.
      std::optional<NoSigpipe> quiet;
      if (!this->regular_)
        quiet.emplace ();
      while (done < size)
        {
          // With O_APPEND, Linux's pwrite appends whatever the offset; unlike
          // write it skips the descriptor's position lock, which threads
          // sharing one descriptor would otherwise queue on.
          const ssize_t n = this->regular_ ? ::pwrite (fd, data + done, size - done, 0)
                                           : ::write (fd, data + done, size - done);
          if (n < 0)
            {
              if (errno == EINTR)
                continue;
              error = static_cast<Error> (errno);
              if (errno == EPIPE && quiet)
                quiet->raised ();
              break;
            }
          done += static_cast<size_t> (n);
        }
    }
    // Pipes and devices have nothing to make durable (EINVAL).
    if (error == 0 && this->settings_.sync && ::fdatasync (fd) != 0 && errno != EINVAL)
      {
        durable = false;
        this->syncError_ = static_cast<Error> (errno);
      }
    if (error != 0)
      this->torn_ = tornAfter (data, done, !ended.empty ());
    return error;
  }
#endif
}
