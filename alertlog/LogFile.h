// -*- C++ -*-
// The alert log file: whole lines appended by any number of threads and
// processes, nothing lost without a word.
#ifndef ALERTLOG_LOGFILE_H
#define ALERTLOG_LOGFILE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#if defined (_WIN32)
#  include <windows.h>
#endif

namespace alertlog
{
#if defined (_WIN32)
  /// UTF-16 to UTF-8, as Settings::path holds a path.
  std::string narrow (const wchar_t *text);
#endif

  /// What became of one line: written; kept to be written later; written,
  /// but not made durable as asked.
  enum class Written { Now, Later, NotDurable };

  class LogFile
  {
  public:
    struct Settings
    {
      std::string path;
      bool sync = false;                       ///< durable on disk before append returns
      size_t backlogBytes = 64u * 1024 * 1024; ///< kept in memory while the file cannot be written
      std::FILE *diagnostics = stderr;         ///< what failed, what waits, what was written again
    };

    /// ALERTLOG_FILE (default alertlog.jsonl), ALERTLOG_SYNC=1.
    static Settings fromEnvironment ();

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
    /// 0, or the platform's error code.
    typedef unsigned long Error;

    Error writeWhole (const char *data, size_t size, bool &durable);
    void endTornLineFirst (const char *&data, size_t &size, std::string &buffer);
    /// Whether a failed write of @a data that got @a done bytes out leaves the file's last line unended.
    static bool tornAfter (const char *data, size_t done, bool wasTorn);
    Error openIfMoved ();
    Error open ();
    void endTornTail ();
    bool moved () const;
    void keep (std::string line);
    bool flushBacklog ();  // with lock_ held
    void report (Error error);  // at most once a second
    static std::string describe (Error error);

    /// A caller whose line waits in the queue; it watches its own state only.
    struct Waiter
    {
      explicit Waiter (const std::string &l) : line (l) {}
      const std::string &line;
      std::atomic<int> state{ 0 };  // WAITING, LEAD, or what became of the line
      std::mutex lock;              // for a waiter that spun long enough to sleep
      std::condition_variable told;
    };
    static int wait (Waiter &w);
    static void tell (Waiter &w, int state);
    Written lead (Waiter &me);
    int writeBatch (const std::string &whole, const std::vector<Waiter *> &batch);

    const Settings settings_;

    // Group commit: callers queue their lines; one of them at a time writes
    // everything queued in one call, then hands the lead to the next waiting.
    std::mutex queueLock_;
    std::vector<Waiter *> queue_;
    bool leading_ = false;

    // Set while lines wait: every caller then goes through the backlog, in order.
    std::atomic<bool> troubled_{ false };
    // A write that ended part of the way through a line; the next write ends it first.
    std::atomic<bool> torn_{ false };

    std::mutex reopen_;  // one opener at a time

    mutable std::mutex lock_;  // the backlog
    std::deque<std::string> backlog_;
    size_t backlogSize_ = 0;
    std::uint64_t dropped_ = 0;
    Error lastError_ = 0;
    std::atomic<Error> syncError_{ 0 };
    std::chrono::steady_clock::time_point lastReport_{};

#if defined (_WIN32)
    SRWLOCK handleLock_ = SRWLOCK_INIT;  // shared for writes, exclusive to swap the handle
    const std::wstring widePath_;  // the path as the file functions take it, made once
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    BY_HANDLE_FILE_INFORMATION identity_{};
#else
    std::atomic<int> fd_{ -1 };  // never changes once open: a new file is dup2()ed onto it
    std::atomic<std::uint64_t> device_{ 0 }, inode_{ 0 };
    std::atomic<bool> regular_{ true };
#endif
  };
}

#endif /* ALERTLOG_LOGFILE_H */
