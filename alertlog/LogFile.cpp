#include "LogFile.h"

#include <cstdarg>
#include <cstdio>

namespace alertlog
{
  namespace
  {
    // Waiting lines go out together, in writes of whole lines up to this size.
    constexpr size_t FLUSH_CHUNK = 1u << 20;

    enum : int { WRITTEN, KEPT, NOT_DURABLE };

    std::string
    format (const char *pattern, ...)
    {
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
      file_ (settings_.path),
      commit_ ([this] (const std::string &whole, const std::vector<const std::string *> &lines) {
        return this->writeBatch (whole, lines);
      }),
      backlog_ (settings_.backlogBytes)
  {
  }

  LogFile::~LogFile ()
  {
    std::lock_guard<std::mutex> guard (this->lock_);
    if (!this->backlog_.empty () && !this->flushBacklog ())
      this->settings_.diagnostics (format ("alertlog: %zu line(s) never written to %s: %s; %llu dropped before\n",
                                           this->backlog_.lines (), this->settings_.path.c_str (),
                                           AppendFile::describe (this->lastError_).c_str (),
                                           static_cast<unsigned long long> (this->backlog_.dropped ())));
  }

  Written
  LogFile::append (std::string line)
  {
    if (!this->troubled_.load (std::memory_order_acquire))
      {
        const int outcome = this->commit_.submit (line);
        return outcome == WRITTEN ? Written::Now : outcome == KEPT ? Written::Later : Written::NotDurable;
      }
    std::lock_guard<std::mutex> guard (this->lock_);
    this->backlog_.keep (std::move (line));
    if (this->flushBacklog ())
      return Written::Now;
    this->report (this->lastError_);
    return Written::Later;
  }

  int
  LogFile::writeBatch (const std::string &whole, const std::vector<const std::string *> &lines)
  {
    bool durable = true;
    Error syncError = 0;
    Error error = this->file_.openIfMoved ();
    if (error == 0)
      error = this->file_.write (whole.data (), whole.size (), this->settings_.sync, durable, syncError);
    if (error == 0 && durable)
      return WRITTEN;
    std::lock_guard<std::mutex> guard (this->lock_);
    int outcome = NOT_DURABLE;
    if (error != 0)
      {
        for (const std::string *line : lines)
          this->backlog_.keep (*line);
        this->troubled_.store (true, std::memory_order_release);
        outcome = KEPT;
      }
    else
      error = syncError;
    this->lastError_ = error;
    this->report (error);
    return outcome;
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
    return this->backlog_.lines ();
  }

  std::uint64_t
  LogFile::dropped () const
  {
    std::lock_guard<std::mutex> guard (this->lock_);
    return this->backlog_.dropped ();
  }

  bool
  LogFile::flushBacklog ()
  {
    Error error = this->file_.openIfMoved ();
    const bool out = error == 0 && this->backlog_.writeOut ([this, &error] (const std::string &chunk) {
      bool durable = true;  // a failed sync is reported; the lines are in the file all the same
      Error syncError = 0;
      error = this->file_.write (chunk.data (), chunk.size (), this->settings_.sync, durable, syncError);
      return error == 0;
    }, FLUSH_CHUNK);
    if (!out)
      {
        this->lastError_ = error;
        return false;
      }
    if (this->troubled_.load (std::memory_order_relaxed))
      {
        this->settings_.diagnostics (format ("alertlog: %s written again: every waiting line written out, %llu dropped\n",
                                             this->settings_.path.c_str (),
                                             static_cast<unsigned long long> (this->backlog_.dropped ())));
        this->backlog_.forgetDropped ();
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
    this->settings_.diagnostics (format ("alertlog: cannot write %s: %s; %zu line(s) waiting, %llu dropped\n",
                                         this->settings_.path.c_str (), AppendFile::describe (error).c_str (),
                                         this->backlog_.lines (), static_cast<unsigned long long> (this->backlog_.dropped ())));
  }
}
