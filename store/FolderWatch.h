// -*- C++ -*-
// What changed in a folder since the last look, so that an idle loader over
// tens of thousands of files looks at none of them: inotify's events on
// Linux, which name the files; on Windows a change notification, which says
// only that some file changed (every file looked at then); elsewhere, or
// when events were lost, every file.
#ifndef STORE_FOLDERWATCH_H
#define STORE_FOLDERWATCH_H

#ifdef _WIN32
#  include <windows.h>
#else
#  include "UniqueFd.h"
#endif
#include "UniqueResource.h"

#include <chrono>
#include <set>
#include <string>

namespace store
{
  class FolderWatch
  {
  public:
    /// Every file is looked at again after @a whole at the latest, whatever
    /// the events say (a filesystem that sends none).
    FolderWatch (const std::string &folder, std::chrono::steady_clock::duration whole);

    /// The names in the folder that changed (written, made, renamed, removed,
    /// their rights changed) since the last call, into @a names; false, with
    /// @a names empty, when every name must be looked at (the first call, a
    /// lost event, no watch, or @a whole gone by).
    bool changed (std::set<std::string> &names);

  private:
#ifdef _WIN32
    struct NotificationTraits
    {
      typedef HANDLE Value;
      static HANDLE invalid () noexcept { return INVALID_HANDLE_VALUE; }
      static void close (HANDLE h) noexcept { FindCloseChangeNotification (h); }
    };
    UniqueResource<NotificationTraits> fd_;
#else
    UniqueFd fd_;
#endif
    const std::chrono::steady_clock::duration whole_;
    std::chrono::steady_clock::time_point last_{};
    bool first_ = true;
  };
}

#endif /* STORE_FOLDERWATCH_H */
