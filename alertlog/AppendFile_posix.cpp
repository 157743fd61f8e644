// The log's file on POSIX: O_APPEND, identity by device and inode.
#include "AppendFile.h"
#include "UniqueFd.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <optional>
#include <pwd.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace alertlog
{
  namespace
  {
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
  }

  /// The descriptor, set once and closed at the end; writers keep using it,
  /// and a file opened again is dup2()ed onto it.
  struct AppendFile::Native
  {
    Native () = default;
    Native (const Native &) = delete;
    Native &operator= (const Native &) = delete;
    ~Native ()
    {
      if (this->fd >= 0)
        ::close (this->fd);
    }

    std::atomic<int> fd{ -1 };
    std::atomic<std::uint64_t> device{ 0 }, inode{ 0 };
    std::atomic<bool> regular{ true };
  };

  namespace
  {
    constexpr mode_t LOG_MODE = 0664;
  }

  // Nothing holds a writer up here: appends take no lock.
  AppendFile::AppendFile (const std::string &path, Diagnostics) : path_ (path), native_ (new Native) {}

  AppendFile::~AppendFile () = default;

  std::string
  AppendFile::describe (Error error)
  {
    char text[256];
    return strerror_r (static_cast<int> (error), text, sizeof text);
  }

  namespace
  {
    std::string
    userName (uid_t uid)
    {
      const struct passwd *p = ::getpwuid (uid);
      return "uid " + std::to_string (uid) + (p != nullptr ? " (" + std::string (p->pw_name) + ")" : std::string ());
    }

    std::string
    groupName (gid_t gid)
    {
      const struct group *g = ::getgrgid (gid);
      return "gid " + std::to_string (gid) + (g != nullptr ? " (" + std::string (g->gr_name) + ")" : std::string ());
    }
  }

  std::string
  AppendFile::explain (Error error) const
  {
    std::string text = describe (error);
    if (error != EACCES && error != EPERM)
      return text;
    // The file, or the folder it would be made in.
    std::string what = this->path_;
    struct stat st;
    if (::stat (what.c_str (), &st) != 0)
      {
        const std::string::size_type slash = what.rfind ('/');
        what = slash == std::string::npos ? std::string (".") : what.substr (0, slash == 0 ? 1 : slash);
        if (::stat (what.c_str (), &st) != 0)
          return text;
      }
    char mode[8];
    std::snprintf (mode, sizeof mode, "%04o", static_cast<unsigned> (st.st_mode & 07777));
    return text + " (" + what + ": owner " + userName (st.st_uid) + ", group " + groupName (st.st_gid) + ", mode " + mode
           + "; this process: " + userName (::geteuid ()) + ", group " + groupName (::getegid ()) + ")";
  }

  AppendFile::Error
  AppendFile::openIfMoved ()
  {
    if (this->native_->fd.load (std::memory_order_acquire) >= 0 && !this->moved ())
      return 0;
    std::lock_guard<std::mutex> guard (this->reopen_);
    if (this->native_->fd.load (std::memory_order_acquire) >= 0 && !this->moved ())
      return 0;  // another caller was first
    return this->open ();
  }

  bool
  AppendFile::moved () const
  {
    struct stat st;
    return ::stat (this->path_.c_str (), &st) != 0
      || static_cast<std::uint64_t> (st.st_ino) != this->native_->inode.load (std::memory_order_acquire)
      || static_cast<std::uint64_t> (st.st_dev) != this->native_->device.load (std::memory_order_acquire);
  }

  AppendFile::Error
  AppendFile::open ()
  {
    // Made here: writable by its group (the folder's, where the folder is
    // set-group-ID) whatever the umask, so that the hosts' users of that group
    // share it; else opened as it is.
    UniqueFd fresh (::open (this->path_.c_str (), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, LOG_MODE));
    if (fresh.get () >= 0)
      ::fchmod (fresh.get (), LOG_MODE);
    else if (errno == EEXIST)
      fresh.reset (::open (this->path_.c_str (), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (fresh.get () < 0)
      return static_cast<Error> (errno);
    struct stat st;
    if (::fstat (fresh.get (), &st) != 0)
      return static_cast<Error> (errno);
    Native &n = *this->native_;
    if (n.fd.load (std::memory_order_acquire) < 0)
      n.fd.store (fresh.release (), std::memory_order_release);
    else
      ::dup2 (fresh.get (), n.fd.load (std::memory_order_acquire));  // from now on it is the new file
    n.regular = S_ISREG (st.st_mode);
    n.device.store (static_cast<std::uint64_t> (st.st_dev), std::memory_order_release);
    n.inode.store (static_cast<std::uint64_t> (st.st_ino), std::memory_order_release);
    this->endTornTail ();
    return 0;
  }

  void
  AppendFile::endTornTail ()
  {
    const int fd = this->native_->fd.load (std::memory_order_acquire);
    if (!this->native_->regular)
      return;
    // A crash in the middle of a line (ours or another process's) left it
    // unended; one opener at a time looks, across processes too.
    const UniqueFd readable (::open (this->path_.c_str (), O_RDONLY | O_CLOEXEC));
    if (readable.get () < 0)
      return;
    ::flock (fd, LOCK_EX);
    if (tailStaysTorn ([fd, &readable] (std::uint64_t &size, char &last) {
          // An empty append waits for one in progress (the file's writers
          // queue on its inode), so what is looked at is between writes.
          char none = 0;
          (void) !::write (fd, &none, 0);
          struct stat st;
          if (::fstat (readable.get (), &st) != 0 || st.st_size <= 0)
            return false;
          size = static_cast<std::uint64_t> (st.st_size);
          return ::pread (readable.get (), &last, 1, st.st_size - 1) == 1;
        }))
      {
        const char newline = '\n';
        if (::write (fd, &newline, 1) != 1)
          this->torn_ = true;
      }
    ::flock (fd, LOCK_UN);
  }

  AppendFile::Error
  AppendFile::write (const char *data, std::size_t size, bool sync, Error &syncError, std::size_t &taken)
  {
    std::string ended;
    this->endTornLineFirst (data, size, ended);
    const int fd = this->native_->fd.load (std::memory_order_acquire);
    const bool regular = this->native_->regular;
    Error error = 0;
    std::size_t done = 0;
    {
      // Only what is not a regular file can raise SIGPIPE.
      std::optional<NoSigpipe> quiet;
      if (!regular)
        quiet.emplace ();
      while (done < size)
        {
          // With O_APPEND, Linux's pwrite appends whatever the offset; unlike
          // write it skips the descriptor's position lock, which threads
          // sharing one descriptor would otherwise queue on.
          const ssize_t n = regular ? ::pwrite (fd, data + done, size - done, 0) : ::write (fd, data + done, size - done);
          if (n < 0)
            {
              if (errno == EINTR)
                continue;
              error = static_cast<Error> (errno);
              if (errno == EPIPE && quiet)
                quiet->raised ();
              break;
            }
          done += static_cast<std::size_t> (n);
        }
    }
    // Pipes and devices have nothing to make durable (EINVAL).
    if (error == 0 && sync && ::fdatasync (fd) != 0 && errno != EINVAL)
      syncError = static_cast<Error> (errno);
    if (error != 0)
      this->torn_ = tornAfter (data, done, !ended.empty ());
    taken = takenOf (done, !ended.empty ());
    return error;
  }
}
