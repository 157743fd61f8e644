// -*- C++ -*-
// Windows: one writer at a time across processes for one file, where the
// platform's append is not atomic (Wine). The lock is a word in memory that
// every process with the file open shares, taken by compare-and-swap: an
// append nobody else wants makes no system call. A holder that died is found
// (the word names its process) and its hold taken over.
#ifndef ALERTLOG_APPENDLOCK_WIN_H
#define ALERTLOG_APPENDLOCK_WIN_H

#include "Diagnostics.h"
#include "WindowsOwners.h"

#include <windows.h>

#include <mutex>
#include <string>

namespace alertlog
{
  class AppendLock
  {
  public:
    /// A writer that waits long for another process (one stopped, or in a
    /// debugger, while it holds the lock) tells @a say, naming @a file.
    explicit AppendLock (Diagnostics say = toStandardError, std::string file = std::string ())
      : say_ (std::move (say)), file_ (std::move (file))
    {
    }
    AppendLock (const AppendLock &) = delete;
    AppendLock &operator= (const AppendLock &) = delete;
    ~AppendLock () = default;

    /// Shares the lock of the file behind @a file (by its volume and index,
    /// whatever name it was opened by); false where it cannot.
    bool attach (HANDLE file);
    bool attached () const { return static_cast<bool> (this->view_); }
    void swap (AppendLock &other);

    void lock ();
    void unlock ();

  private:
    volatile LONG64 *word () const { return static_cast<volatile LONG64 *> (this->view_.get ()); }

    UniqueHandle section_;
    UniqueView view_;  // its word: 0, or the holder's process
    std::mutex threads_;               // this process's writers, one at a time
    const Diagnostics say_;
    const std::string file_;
  };
}

#endif /* ALERTLOG_APPENDLOCK_WIN_H */
