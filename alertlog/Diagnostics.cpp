/*
 * Wraps and routes diagnostic texts: one wrapper puts a line with the release and process before
 * the first text of the process, the other moves to a second stream when a put fails. The move
 * happens once and is final; lock_ covers it, so texts from several threads do not mix.
 */
#include "Diagnostics.h"

#include "Process.h"

#include <atomic>

namespace alertlog
{
  Diagnostics
  namingRelease (Diagnostics to)
  {
    return [to = std::move (to)] (const std::string &text) {
      // One flag for the process, whichever settings the text comes through.
      static std::atomic<bool> named (false);
      if (named.exchange (true))
        return to (text);
      to ("alertlog: COMEventHandler " COMEH_VERSION ", process " + std::to_string (processId ()) + "\n" + text);
    };
  }

  FallbackDiagnostics::FallbackDiagnostics (std::FILE *first, std::string firstName,
                                            std::function<std::FILE *()> openSecond)
    : current_ (first), firstName_ (std::move (firstName)), openSecond_ (std::move (openSecond))
  {
  }

  bool
  FallbackDiagnostics::put (std::FILE *file, const std::string &text)
  {
    // stdio buffers, so a full disk may show only at the flush; without it the failure would go
    // unseen.
    return file != nullptr && std::fputs (text.c_str (), file) >= 0 && std::fflush (file) == 0;
  }

  void
  FallbackDiagnostics::say (const std::string &text)
  {
    std::lock_guard<std::mutex> guard (this->lock_);
    // Once on the second stream, a text it refuses is dropped: there is no third place.
    if (put (this->current_.get (), text) || this->second_)
      return;
    this->current_.reset (this->openSecond_ ());
    this->second_ = true;
    put (this->current_.get (), "alertlog: cannot write to " + this->firstName_ + "; what follows goes here\n");
    put (this->current_.get (), text);
  }

  bool
  FallbackDiagnostics::fellBack () const
  {
    std::lock_guard<std::mutex> guard (this->lock_);
    return this->second_;
  }

  Diagnostics
  FallbackDiagnostics::use (std::shared_ptr<FallbackDiagnostics> to)
  {
    return [to] (const std::string &text) { to->say (text); };
  }
}
