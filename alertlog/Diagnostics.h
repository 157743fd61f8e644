// -*- C++ -*-
// Where the server says what failed, what waits and what was written again.
// The out-of-process server has no standard error: it writes beside its
// log, and when that volume refuses even these few lines (full, gone), in a
// second place rather than nowhere.
#ifndef ALERTLOG_DIAGNOSTICS_H
#define ALERTLOG_DIAGNOSTICS_H

#include "UniqueResource.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace alertlog
{
  /// One whole text at a time, its newline included.
  typedef std::function<void (const std::string &text)> Diagnostics;

  inline void
  toStandardError (const std::string &text)
  {
    std::fputs (text.c_str (), stderr);
  }

  /// @a to, with the first text of the process preceded by a line naming
  /// the release and the process: whoever reads the texts knows whose they are.
  Diagnostics namingRelease (Diagnostics to);

  typedef UniqueResource<NullIsNoneTraits<std::FILE *, &std::fclose>> UniqueFile;

  /// A stream that gives way to another once a write to it fails.
  class FallbackDiagnostics
  {
  public:
    /// @a first (may be null: it could not be opened) is written while it
    /// takes the texts; @a openSecond opens the other place once it does not.
    FallbackDiagnostics (std::FILE *first, std::string firstName, std::function<std::FILE *()> openSecond);
    FallbackDiagnostics (const FallbackDiagnostics &) = delete;
    FallbackDiagnostics &operator= (const FallbackDiagnostics &) = delete;

    void say (const std::string &text);
    /// Whether the second place has taken over.
    bool fellBack () const;

    /// As Diagnostics, sharing the one object.
    static Diagnostics use (std::shared_ptr<FallbackDiagnostics> to);

  private:
    static bool put (std::FILE *file, const std::string &text);

    mutable std::mutex lock_;
    UniqueFile current_;
    const std::string firstName_;
    std::function<std::FILE *()> openSecond_;
    bool second_ = false;
  };
}

#endif /* ALERTLOG_DIAGNOSTICS_H */
