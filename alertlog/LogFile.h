// -*- C++ -*-
// The alert log: whole lines appended by any number of threads and
// processes, nothing lost without a word. Lines go to the file in batches
// (GroupCommit); what the file cannot take waits (Backlog) and goes out,
// in order, before anything newer; what fails is said at most once a second.
#ifndef ALERTLOG_LOGFILE_H
#define ALERTLOG_LOGFILE_H

#include "AppendFile.h"
#include "Backlog.h"
#include "GroupCommit.h"
#include "Settings.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace alertlog
{
  /// What became of one line: written; kept to be written later; written,
  /// but not made durable as asked. Also GroupCommit's outcome of a batch.
  enum class Written : int { Now, Later, NotDurable };

  class LogFile
  {
  public:
    explicit LogFile (Settings settings);
    LogFile (const LogFile &) = delete;
    LogFile &operator= (const LogFile &) = delete;
    /// A last try to write what waits; what still cannot be written is reported.
    ~LogFile ();

    /// Appends @a line (one line, its newline included) in a single write, or
    /// keeps it for later when the file cannot take it (Later).
    Written append (std::string line);

    /// Writes out what waits, if it can.
    void retry ();

    /// Lines waiting, and lines dropped because the backlog was full.
    size_t waiting () const;
    std::uint64_t dropped () const;

  private:
    typedef AppendFile::Error Error;

    int writeBatch (const std::string &whole, const std::vector<const std::string *> &lines);
    /// Opens the file if it moved and appends @a data; @a syncError set when
    /// it went in but did not reach the disk, @a taken the bytes that went in.
    Error put (const std::string &data, Error &syncError, size_t &taken);
    Written flushBacklog ();    // with lock_ held
    void report (Error error);  // with lock_ held; at most once a second

    const Settings settings_;
    AppendFile file_;
    GroupCommit commit_;

    // Set while lines wait: every caller then goes through the backlog, in order.
    std::atomic<bool> troubled_{ false };

    mutable std::mutex lock_;  // the backlog and the reports
    Backlog backlog_;
    Error lastError_ = 0;
    std::chrono::steady_clock::time_point lastReport_{};
  };
}

#endif /* ALERTLOG_LOGFILE_H */
