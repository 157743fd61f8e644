// -*- C++ -*-
// The log's file as the platform has it: opened for appending under its name,
// opened again when rotation moved or removed it, one whole write at a time,
// and a line left unended (by a crash, or by a write cut short) ended before
// the next. AppendFile_posix.cpp and AppendFile_win.cpp hold the two halves.
#ifndef ALERTLOG_APPENDFILE_H
#define ALERTLOG_APPENDFILE_H

#include "Diagnostics.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace alertlog
{
  class AppendFile
  {
  public:
    /// 0, or the platform's error code (errno, GetLastError).
    typedef unsigned long Error;

    /// @a path in UTF-8; nothing is opened yet. @a say hears of a writer
    /// held up by another process (Wine's lock).
    explicit AppendFile (const std::string &path, Diagnostics say = toStandardError);
    AppendFile (const AppendFile &) = delete;
    AppendFile &operator= (const AppendFile &) = delete;
    ~AppendFile ();

    /// Opens the file under its name if it is not open, or if what is open is
    /// no longer the file of that name (renamed, removed); any number of
    /// threads at once. A torn last line found on opening is ended first.
    Error openIfMoved ();

    /// Appends @a size bytes in one write (the operating system's, as far as
    /// it goes); @a syncError is set when @a sync asked for the disk and the
    /// flush failed. @a taken: how many of the bytes are in the file, all of
    /// them unless it failed.
    Error write (const char *data, std::size_t size, bool sync, Error &syncError, std::size_t &taken);

    /// Whether the file's last line stays unended while we look (and not a
    /// line another process is still writing): @a probe gives its size and
    /// last byte, false where it cannot.
    static bool tailStaysTorn (const std::function<bool (std::uint64_t &size, char &last)> &probe);

    /// The platform's text for @a error.
    static std::string describe (Error error);
    /// The same, and for a right refused, who owns the file (or its folder)
    /// with what mode, and who this process is: what a site must mend.
    std::string explain (Error error) const;

  private:
    struct Native;  // the platform's handle and what identifies its file

    Error open ();
    bool moved () const;
    void endTornTail ();
    /// The newline that a torn last line still lacks, before @a data.
    void endTornLineFirst (const char *&data, std::size_t &size, std::string &buffer);
    /// Whether a failed write of @a data that got @a done bytes out leaves the last line unended.
    static bool tornAfter (const char *data, std::size_t done, bool wasTorn);
    /// Of @a done bytes out, those of the caller's data (not the newline put before it).
    static std::size_t takenOf (std::size_t done, bool ended)
    {
      return ended ? (done > 0 ? done - 1 : 0) : done;
    }

    const std::string path_;
    const std::unique_ptr<Native> native_;
    std::mutex reopen_;  // one opener at a time
    // A write that ended part of the way through a line; the next write ends it first.
    std::atomic<bool> torn_{ false };
  };
}

#endif /* ALERTLOG_APPENDFILE_H */
