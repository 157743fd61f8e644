/*
 * Reads a folder and its files through POSIX calls. look asks for a path's state without opening
 * it, while a LogFile answers from its open descriptor, so a rename or removal after the open does
 * not change which file it reads. Both build their FileState in stateOf, which makes their results
 * comparable with each other.
 */
#include "LogFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace store
{
  namespace
  {
    FileState
    stateOf (const struct stat &st)
    {
      FileState s;
      s.device = st.st_dev;
      s.inode = st.st_ino;
      s.size = st.st_size;
      // The inode's change time moves with every write, rename and change of rights.
      s.changed = static_cast<std::int64_t> (st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
      return s;
    }
  }

  // Entries come as readdir gives them, "." and ".." and folders included; choosing among them is
  // the caller's.
  bool
  folderNames (const std::string &folder, std::vector<std::string> &names, std::string &why)
  {
    std::unique_ptr<DIR, int (*) (DIR *)> dir (opendir (folder.c_str ()), &closedir);
    if (!dir)
      {
        why = std::strerror (errno);
        return false;
      }
    while (const dirent *e = readdir (dir.get ()))
      names.emplace_back (e->d_name);
    return true;
  }

  // state is written for THERE alone. An error other than a missing path is FAILED, so that a
  // refused access is not taken for a removal.
  Look
  look (const std::string &path, FileState &state)
  {
    struct stat st{};
    if (::fstatat (AT_FDCWD, path.c_str (), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT ? Look::GONE : Look::FAILED;
    state = stateOf (st);
    return Look::THERE;
  }

  LogFile::LogFile (const std::string &path)
  {
    // What it is, the open descriptor says: a FIFO's open would block.
    const int fd = ::open (path.c_str (), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    // Three outcomes: a handle, gone_ set, or a reason in why_. ELOOP is how O_NOFOLLOW refuses a
    // link as the last part of the path.
    if (fd >= 0)
      this->handle_ = fd;
    else if (errno == ENOENT)
      this->gone_ = true;
    else
      this->why_ = errno == ELOOP ? "a symbolic link" : std::string ("cannot open it: ") + std::strerror (errno);
  }

  LogFile::~LogFile ()
  {
    if (this->handle_ != INVALID)
      ::close (static_cast<int> (this->handle_));
  }

  // Empty also when fstat itself fails, so an empty answer does not prove a regular file.
  std::string
  LogFile::kind () const
  {
    struct stat st{};
    if (::fstat (static_cast<int> (this->handle_), &st) != 0 || S_ISREG (st.st_mode))
      return std::string ();
    return S_ISFIFO (st.st_mode)                   ? "a FIFO"
           : S_ISDIR (st.st_mode)                  ? "a folder"
           : S_ISSOCK (st.st_mode)                 ? "a socket"
           : S_ISCHR (st.st_mode) || S_ISBLK (st.st_mode) ? "a device"
                                                          : "not a regular file";
  }

  bool
  LogFile::state (FileState &out)
  {
    struct stat st{};
    if (::fstat (static_cast<int> (this->handle_), &st) != 0)
      {
        this->why_ = std::strerror (errno);
        return false;
      }
    out = stateOf (st);
    return true;
  }

  long long
  LogFile::read (char *to, std::size_t n, std::int64_t offset)
  {
    // pread leaves the descriptor's own position alone, so reads may come in any order; it may
    // also return fewer bytes than asked.
    const ssize_t got = ::pread (static_cast<int> (this->handle_), to, n, offset);
    if (got < 0)
      this->why_ = std::strerror (errno);
    return got;
  }
}
