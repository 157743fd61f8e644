/*
 * Tells a caller which names in one folder changed, or that it must look at them all. The
 * constructor sets up the system's watch, and changed () drains or rearms it at each call and
 * weighs it against the time of the last whole look. Without a working watch fd_ is empty, and
 * every call asks for a whole look.
 */
#include "FolderWatch.h"

#ifdef __linux__
#  include <sys/inotify.h>
#  include <unistd.h>
#elif defined(_WIN32)
#  include "Utf.h"
#endif

#include <cerrno>

namespace store
{
  FolderWatch::FolderWatch (const std::string &folder, std::chrono::steady_clock::duration whole) : whole_ (whole)
  {
#ifdef __linux__
    this->fd_.reset (inotify_init1 (IN_NONBLOCK | IN_CLOEXEC));
    // An inotify descriptor without its watch would stay silent and pass for an idle folder, so it
    // is closed when the watch cannot be added.
    if (this->fd_
        && inotify_add_watch (this->fd_.get (), folder.c_str (),
                              IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO
                                | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR)
             < 0)
      this->fd_.reset ();
#elif defined(_WIN32)
    this->fd_.reset (FindFirstChangeNotificationW (utf16 (folder).c_str (), FALSE,
                                                   FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE
                                                     | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_ATTRIBUTES
                                                     | FILE_NOTIFY_CHANGE_SECURITY));
#else
    (void)folder;
#endif
  }

  bool
  FolderWatch::changed (std::set<std::string> &names)
  {
    names.clear ();
    const auto now = std::chrono::steady_clock::now ();
    bool all = this->first_ || !this->fd_ || now - this->last_ >= this->whole_;
#ifdef __linux__
    // Read every event even when all is looked at: they are older than the look.
    alignas (inotify_event) char buffer[64 * 1024];
    // The descriptor does not block: read fails once the queue is empty, which ends the loop. So
    // does the reset below.
    for (ssize_t n; this->fd_ && (n = ::read (this->fd_.get (), buffer, sizeof buffer)) > 0;)
      for (const char *p = buffer; p < buffer + n;)
        {
          const auto *e = reinterpret_cast<const inotify_event *> (p);
          if (e->mask & IN_Q_OVERFLOW)
            all = true;
          else if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED))
            {
              // The folder gone or moved: no more events; every look whole.
              all = true;
              this->fd_.reset ();
              break;
            }
          else if (e->len > 0)
            names.insert (e->name);
          // Events vary in size: len counts the name with its padding, and is 0 for an event of
          // the folder itself.
          p += sizeof (inotify_event) + e->len;
        }
#elif defined(_WIN32)
    // Signalled: something changed since the notification was last rearmed.
    if (this->fd_ && WaitForSingleObject (this->fd_.get (), 0) == WAIT_OBJECT_0)
      {
        all = true;
        // Rearmed before the caller looks, so that a change during its look signals the next call.
        if (!FindNextChangeNotification (this->fd_.get ()))
          this->fd_.reset ();
      }
#endif
    if (all)
      {
        // Names gathered before an overflow would be only part of the changes, so none are handed
        // out.
        names.clear ();
        this->first_ = false;
        this->last_ = now;
      }
    return !all;
  }
}
