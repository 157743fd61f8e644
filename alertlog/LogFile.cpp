/*
 * Appends lines by two paths, chosen by troubled_. While it is clear, append hands lines to
 * commit_, whose leader calls writeBatch, which takes lock_ only after a failure. A failed write
 * moves the lines not yet in the file to backlog_ and sets troubled_; from then on append and
 * retry go through flushBacklog under lock_, until a flush empties the backlog and clears the
 * flag. A failed sync alone leaves the flag clear, since the lines are in the file.
 */
#include "LogFile.h"

#include <cstdarg>
#include <cstdio>

namespace alertlog
{
  namespace
  {
    // Waiting lines go out together, in writes of whole lines up to this size.
    constexpr size_t FLUSH_CHUNK = 1u << 20;

    std::string
    format (const char *pattern, ...)
    {
      // The first vsnprintf only measures and uses up args, so the second needs its own copy. For
      // 5 characters n is 5, text holds 5, and the bound of 6 lets the terminator land on the
      // string's own. A negative n gives an empty text.
      va_list args, again;
      va_start (args, pattern);
      va_copy (again, args);
      const int n = std::vsnprintf (nullptr, 0, pattern, args);
      va_end (args);
      std::string text (n > 0 ? static_cast<size_t> (n) : 0, '\0');
      if (n > 0)
        std::vsnprintf (&text[0], text.size () + 1, pattern, again);
      va_end (again);
      return text;
    }
  }

  LogFile::LogFile (Settings settings)
    : settings_ (std::move (settings)),
      file_ (settings_.path, settings_.diagnostics),
      commit_ ([this] (const std::string &whole, const std::vector<const std::string *> &lines) {
        return this->writeBatch (whole, lines);
      }),
      backlog_ (settings_.backlogBytes)
  {
  }

  LogFile::~LogFile ()
  {
    std::lock_guard<std::mutex> guard (this->lock_);
    if (this->backlog_.empty ())
      return;
    const Written last = this->flushBacklog ();
    if (last == Written::Later)
      this->settings_.diagnostics (format ("alertlog: %zu line(s) never written to %s: %s; %llu dropped before\n",
                                           this->backlog_.lines (), this->settings_.path.c_str (),
                                           AppendFile::describe (this->lastError_).c_str (),
                                           static_cast<unsigned long long> (this->backlog_.dropped ())));
    else if (last == Written::NotDurable)
      {
        this->lastReport_ = {};  // the last word, whenever the one before
        this->report (this->lastError_);
      }
  }

  Written
  LogFile::append (std::string line)
  {
    if (!this->troubled_.load (std::memory_order_acquire))
      return static_cast<Written> (this->commit_.submit (line));
    // The line joins as the newest, so if anything stays unwritten, it does too: Later is true of
    // this line, and any other result means it is in the file.
    std::lock_guard<std::mutex> guard (this->lock_);
    this->backlog_.keep (std::move (line));
    const Written written = this->flushBacklog ();
    if (written != Written::Now)
      this->report (this->lastError_);
    return written;
  }

  AppendFile::Error
  LogFile::put (const std::string &data, Error &syncError, size_t &taken)
  {
    // Zero even when the open fails, so that writeBatch then keeps every line.
    taken = 0;
    Error error = this->file_.openIfMoved ();
    if (error == 0)
      error = this->file_.write (data.data (), data.size (), this->settings_.sync, syncError, taken);
    return error;
  }

  // The outcome travels through GroupCommit as an int: Written's 0 to 2 cannot be mistaken for its
  // negative WAITING and LEAD.
  int
  LogFile::writeBatch (const std::string &whole, const std::vector<const std::string *> &lines)
  {
    Error syncError = 0;
    size_t taken = 0;
    Error error = this->put (whole, syncError, taken);
    if (error == 0 && syncError == 0)
      return static_cast<int> (Written::Now);
    std::lock_guard<std::mutex> guard (this->lock_);
    Written outcome = Written::NotDurable;
    if (error != 0)
      {
        // Lines that went in whole before the write failed stay as they are,
        // not written twice; their callers still hear of the failure.
        size_t in = 0;
        // Lines of 10, 20 and 5 bytes with taken at 15: the first is in, the second is not (30 >
        // 15). The third alone would pass (10 + 5 = 15), so without rest staying set it would be
        // lost.
        bool rest = false;  // from the first line not in whole on, all wait, in order
        for (const std::string *line : lines)
          {
            rest = rest || in + line->size () > taken;
            if (rest)
              this->backlog_.keep (*line);
            else
              in += line->size ();
          }
        this->troubled_.store (true, std::memory_order_release);
        outcome = Written::Later;
      }
    else
      error = syncError;
    this->lastError_ = error;
    this->report (error);
    return static_cast<int> (outcome);
  }

  void
  LogFile::retry ()
  {
    if (!this->troubled_.load (std::memory_order_acquire))
      return;
    std::lock_guard<std::mutex> guard (this->lock_);
    if (this->flushBacklog () != Written::Now)
      this->report (this->lastError_);
  }

  size_t
  LogFile::waiting () const
  {
    std::lock_guard<std::mutex> guard (this->lock_);
    return this->backlog_.lines ();
  }

  std::uint64_t
  LogFile::dropped () const
  {
    std::lock_guard<std::mutex> guard (this->lock_);
    return this->backlog_.dropped ();
  }

  Written
  LogFile::flushBacklog ()
  {
    // A chunk whose sync failed is in the file all the same: the rest goes on,
    // and the lines count as not durable, as a direct write's would.
    Error error = 0, syncError = 0;
    // error ends as that of the last chunk tried, the one that stopped writeOut if any did;
    // syncError is never cleared, so one failed sync marks the whole flush.
    const bool out = this->backlog_.writeOut ([this, &error, &syncError] (const std::string &chunk) {
      Error notSynced = 0;
      size_t taken = 0;
      error = this->put (chunk, notSynced, taken);
      if (notSynced != 0)
        syncError = notSynced;
      return taken;
    }, FLUSH_CHUNK, 0);  // the oldest line alone first: a file still failing costs one small write, not a chunk
    if (!out)
      {
        this->lastError_ = error;
        return Written::Later;
      }
    // Relaxed is enough, as troubled_ changes only under lock_. A caller that saw the flag just
    // before another cleared it finds it clear here, and the recovery is not announced twice.
    if (this->troubled_.load (std::memory_order_relaxed))
      {
        this->settings_.diagnostics (format ("alertlog: %s written again: every waiting line written out, %llu dropped\n",
                                             this->settings_.path.c_str (),
                                             static_cast<unsigned long long> (this->backlog_.dropped ())));
        this->backlog_.forgetDropped ();
        this->lastReport_ = {};
        this->troubled_.store (false, std::memory_order_release);
      }
    if (syncError == 0)
      return Written::Now;
    this->lastError_ = syncError;
    return Written::NotDurable;
  }

  // A zero lastReport_ means speak at once. Of failures at 0, 0.4 and 1.1 s the first and third
  // are said; the second leaves lastReport_ alone, so frequent failures cannot put off the next
  // report.
  void
  LogFile::report (Error error)
  {
    const auto t = std::chrono::steady_clock::now ();
    if (this->lastReport_ != std::chrono::steady_clock::time_point{}
        && t - this->lastReport_ < std::chrono::seconds (1))
      return;
    this->lastReport_ = t;
    this->settings_.diagnostics (format ("alertlog: cannot write %s: %s; %zu line(s) waiting, %llu dropped\n",
                                         this->settings_.path.c_str (), this->file_.explain (error).c_str (),
                                         this->backlog_.lines (), static_cast<unsigned long long> (this->backlog_.dropped ())));
  }
}
