// -*- C++ -*-
// The files of a folder the loader reads, as the platform has them: what a
// file is (its device and inode, or its volume and file index), its size and
// when it last changed, and its bytes read at an offset while its writer
// appends and others rename or remove it.
#ifndef STORE_LOGFILE_H
#define STORE_LOGFILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace store
{
  /// A file as it is now: unchanged since a look, it has nothing new.
  struct FileState
  {
    std::uint64_t device = 0, inode = 0;
    std::int64_t size = 0, changed = 0;
    bool
    operator== (const FileState &o) const
    {
      return device == o.device && inode == o.inode && size == o.size && changed == o.changed;
    }
  };

  /// The names in @a folder; false, @a why saying it, when it cannot be read.
  bool folderNames (const std::string &folder, std::vector<std::string> &names, std::string &why);

  /// What becomes of a look at a file.
  enum class Look
  {
    THERE,
    GONE,
    FAILED
  };

  /// @a path's state, not through a link.
  Look look (const std::string &path, FileState &state);

  /// A file open for reading: never blocking (a FIFO), never through a link,
  /// never keeping its writer, a rename or a removal out.
  class LogFile
  {
  public:
    explicit LogFile (const std::string &path);
    ~LogFile ();
    LogFile (const LogFile &) = delete;
    LogFile &operator= (const LogFile &) = delete;

    explicit operator bool () const { return this->handle_ != INVALID; }
    /// Not open because it is not there.
    bool gone () const { return this->gone_; }
    /// Why it is not open, or why the last call failed.
    const std::string &why () const { return this->why_; }

    /// When it is no regular file, what it is ("a FIFO", "a folder"...); else empty.
    std::string kind () const;
    bool state (FileState &out);
    /// Up to @a n bytes at @a offset into @a to: how many (0 at its end), -1 when it cannot be read.
    long long read (char *to, std::size_t n, std::int64_t offset);

  private:
    static constexpr std::intptr_t INVALID = -1;  ///< as the platform's descriptor and handle say none
    std::intptr_t handle_ = INVALID;
    bool gone_ = false;
    std::string why_;
  };
}

#endif /* STORE_LOGFILE_H */
