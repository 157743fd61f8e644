#include "AppendLock_win.h"

#include <cstdio>
#include <cwchar>
#include <utility>

namespace alertlog
{
  namespace
  {
    /// What a holder writes into the word: its process id, and a tag from
    /// the process's start, so that a later process given the same id is
    /// not taken for the holder.
    LONG64
    tagOf (DWORD pid, const FILETIME &created)
    {
      return static_cast<LONG64> ((static_cast<ULONG64> (pid) << 32) | (created.dwLowDateTime | 1u));
    }

    LONG64
    ourTag ()
    {
      static const LONG64 tag = [] {
        FILETIME created{}, exited{}, kernel{}, user{};
        GetProcessTimes (GetCurrentProcess (), &created, &exited, &kernel, &user);
        return tagOf (GetCurrentProcessId (), created);
      }();
      return tag;
    }

    /// Whether the process that wrote @a tag still runs (or might: one we
    /// may not look at is taken as running).
    bool
    holderRuns (LONG64 tag)
    {
      const DWORD pid = static_cast<DWORD> (static_cast<ULONG64> (tag) >> 32);
      const UniqueHandle process (OpenProcess (PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
      if (!process)
        return GetLastError () == ERROR_ACCESS_DENIED;
      FILETIME created{}, exited{}, kernel{}, user{};
      return WaitForSingleObject (process.get (), 0) == WAIT_TIMEOUT
             && (!GetProcessTimes (process.get (), &created, &exited, &kernel, &user) || tagOf (pid, created) == tag);
    }
  }

  bool
  AppendLock::attach (HANDLE file)
  {
    this->view_.reset ();
    this->section_.reset ();
    // The volume query is slow (a hundred writes under Wine); once per open.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle (file, &info))
      return false;
    wchar_t name[64];
    std::swprintf (name, sizeof name / sizeof *name, L"Local\\AlertLog.append.%08lx.%08lx%08lx",
                   static_cast<unsigned long> (info.dwVolumeSerialNumber),
                   static_cast<unsigned long> (info.nFileIndexHigh), static_cast<unsigned long> (info.nFileIndexLow));
    UniqueHandle section (CreateFileMappingW (INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof (LONG64), name));
    if (!section)
      return false;
    // Zero when new.
    UniqueView view (MapViewOfFile (section.get (), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof (LONG64)));
    if (!view)
      return false;
    this->section_ = std::move (section);
    this->view_ = std::move (view);
    return true;
  }

  void
  AppendLock::swap (AppendLock &other)
  {
    this->section_.swap (other.section_);
    this->view_.swap (other.view_);
  }

  void
  AppendLock::lock ()
  {
    // A hold longer than this is no write: said once a second from then on.
    constexpr ULONGLONG SAID_AFTER_MS = 3000;
    this->threads_.lock ();
    const LONG64 us = ourTag ();
    ULONGLONG since = 0, said = 0;
    for (unsigned round = 0;; ++round)
      {
        const LONG64 holder = InterlockedCompareExchange64 (this->word (), us, 0);
        if (holder == 0)
          return;
        // A write is a few microseconds: spin first, then yield, then sleep,
        // looking now and then whether the holder died holding it.
        if (round < 200)
          YieldProcessor ();
        else if (round < 400)
          SwitchToThread ();
        else
          {
            Sleep (1);
            if (round % 16 == 0 && !holderRuns (holder)
                && InterlockedCompareExchange64 (this->word (), us, holder) == holder)
              return;
            const ULONGLONG now = GetTickCount64 ();
            if (since == 0)
              since = now;
            if (now - since >= SAID_AFTER_MS && now - said >= 1000 && this->say_)
              {
                said = now;
                char text[512];
                std::snprintf (text, sizeof text,
                               "alertlog: process %lu has held the append lock of %s for %llu s or longer; "
                               "every writer of that log waits for it (is it stopped or in a debugger?)\n",
                               static_cast<unsigned long> (static_cast<ULONG64> (holder) >> 32),
                               this->file_.empty () ? "the log" : this->file_.c_str (),
                               static_cast<unsigned long long> ((now - since) / 1000));
                this->say_ (text);
              }
          }
      }
  }

  void
  AppendLock::unlock ()
  {
    InterlockedExchange64 (this->word (), 0);
    this->threads_.unlock ();
  }
}
