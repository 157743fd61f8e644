/*
 * Moves new whole lines from a folder's files into the store. pass () picks and orders the files,
 * load () skips those unchanged since their last look, and loadFile () cuts the rest into pieces
 * of parsed lines. queue () gathers pieces of several files until they make a batch, and flush ()
 * commits them with the positions they reach. What keeps a file from loading travels back as a
 * text, empty for none, which note () compares with the last one known.
 */
#include "Loader.h"

#include "LogFile.h"
#include "Messages.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

namespace store
{
  namespace
  {
    const std::size_t HEAD_BYTES = 64;
    /// Bytes read at a time; a longer line is read on until it ends.
    const std::size_t CHUNK = 4u << 20;
  }

  // The head must not change as the file grows, since it is part of the file's identity. A first
  // line of 20 bytes gives 21 with its newline; a longer one gives its first 64 bytes; fewer than
  // 64 without a newline could still grow, so the head is left empty.
  bool
  fileHead (LogFile &file, std::string &head)
  {
    char buffer[HEAD_BYTES];
    const long long got = file.read (buffer, sizeof buffer, 0);
    head.clear ();
    if (got < 0)
      return false;
    head.assign (buffer, static_cast<std::size_t> (got));
    const std::size_t newline = head.find ('\n');
    if (newline != std::string::npos)
      head.resize (newline + 1);
    else if (head.size () < HEAD_BYTES)
      head.clear ();
    return true;
  }

  std::string
  senderOf (const std::string &name)
  {
    const std::size_t at = name.find (".jsonl");
    if (at == 0 || at == std::string::npos || (name.size () > at + 6 && name[at + 6] != '.'))
      return std::string ();
    const std::string sender = name.substr (0, at);
    // The collector's own names: an address. Anything else is no sender of ours.
    for (const char c : sender)
      if (!std::isalnum (static_cast<unsigned char> (c)) && c != '.' && c != ':' && c != '-' && c != '_')
        return std::string ();
    return sender;
  }

  bool
  salvage (Line &line, Line &glued)
  {
    // How an alert line begins (its first key, the field table's first row),
    // and how a declaration does.
    static const std::string alertStart = [] {
      const char *const keys[] = {
#define ALERT_FIELD(Name, Column) #Name,
#include "AlertFields.def"
      };
      return std::string ("{\"") + keys[0] + "\":";
    }();
    const std::size_t alert = line.text.rfind (alertStart), declaration = line.text.rfind (DECLARATION_START);
    // The later of the two beginnings wins, as only what runs to the line's end can be whole. With
    // an alert at 0 and a declaration at 40, at is 40. When neither is found it is npos, and at 0
    // there is no fragment to split off.
    const std::size_t at = alert == std::string::npos                                    ? declaration
                           : declaration == std::string::npos || declaration < alert ? alert
                                                                                     : declaration;
    if (at == 0 || at == std::string::npos)
      return false;
    glued.position = line.position + static_cast<std::int64_t> (at);
    glued.text = line.text.substr (at);
    if (at == declaration)
      glued.declaration = parseDeclaration (glued.text, glued.declared, glued.reason);
    else
      glued.alert = parseAlert (glued.text, glued.row, glued.reason);
    if (!glued.alert && !glued.declaration)
      return false;
    // Cut only now that the glued part has parsed, so a failed attempt leaves the line's text
    // whole. The fragment is parsed again because its row and reason were those of the longer
    // text.
    line.text.resize (at);
    line.alert = parseAlert (line.text, line.row, line.reason);
    line.reason = "a torn line, " + std::string (glued.alert ? "an alert" : "a declaration") + " glued to its end: " + line.reason;
    return true;
  }

  // A batch of 0 would let loadFile () gather no line and never move on, so it is at least 1. The
  // problems start as the store has them, which keeps a restart from reporting a known one again.
  // folder is moved from by the time watch_ is made, hence this->folder_.
  Loader::Loader (std::string folder, Store &store, std::size_t batch, std::string log)
    : folder_ (std::move (folder)), store_ (store), batch_ (std::max<std::size_t> (batch, 1)), log_ (std::move (log)),
      problems_ (store.problems ()), watch_ (this->folder_, std::chrono::minutes (1))
  {
  }

  bool
  Loader::ours (const std::string &name) const
  {
    return this->log_.empty () ? !senderOf (name).empty () : name.compare (0, this->log_.size (), this->log_) == 0;
  }

  // Acts only on a change of reason, so a file that fails the same way at each pass is reported
  // once. The store is told before the map is updated: if that throws, the map still holds the old
  // reason and the change is not taken as said.
  void
  Loader::note (const std::string &name, const std::string &reason)
  {
    const auto known = this->problems_.find (name);
    const std::string before = known == this->problems_.end () ? std::string () : known->second;
    if (reason == before)
      return;
    if (reason.empty ())
      std::fprintf (store::messages (), "alert-loader: %s/%s loads again\n", this->folder_.c_str (), name.c_str ());
    else
      std::fprintf (store::messages (), "alert-loader: %s/%s is not loaded: %s\n", this->folder_.c_str (), name.c_str (),
                    reason.c_str ());
    this->store_.problem (name, reason);
    if (reason.empty ())
      this->problems_.erase (name);
    else
      this->problems_[name] = reason;
  }

  std::size_t
  Loader::pass ()
  {
    std::vector<std::string> names;
    std::set<std::string> changed;
    const bool some = this->watch_.changed (changed);
    if (some)
      {
        for (const std::string &name : changed)
          if (this->ours (name))
            names.push_back (name);
      }
    else
      {
        std::vector<std::string> all;
        std::string why;
        if (!folderNames (this->folder_, all, why))
          throw Unreadable ("cannot read " + this->folder_ + ": " + why);
        for (const std::string &name : all)
          if (this->ours (name))
            names.push_back (name);
      }
    // Rotated files first, the oldest (the highest number) first: a writer's
    // lines go in in the order it wrote them.
    const std::size_t base = this->log_.empty () ? std::string::npos : this->log_.size ();
    // "a.jsonl.3" gives 3, and "a.jsonl" gives 0 and so sorts last; a suffix that does not start
    // with a number counts as 0 too. The find cannot fail, since without a log name ours () lets
    // through only names that contain ".jsonl".
    const auto rotation = [base] (const std::string &name) {
      const std::size_t at = base != std::string::npos ? base : name.find (".jsonl") + 6;
      return at < name.size () ? std::strtoul (name.c_str () + at + 1, nullptr, 10) : 0ul;
    };
    std::sort (names.begin (), names.end (), [&rotation] (const std::string &a, const std::string &b) {
      const unsigned long ra = rotation (a), rb = rotation (b);
      return ra != rb ? ra > rb : a < b;
    });
    std::size_t stored = 0;
    for (const std::string &name : names)
      this->note (name, this->load (name, stored));
    // Commits the pieces that did not fill a batch, so no line waits in memory between passes.
    this->flush ();
    // After a partial look names holds just the changed files. The clearing below would take every
    // other file for gone, so it needs the full listing.
    if (some)
      return stored;
    // A file gone from the folder is no longer one not loaded, nor seen.
    const std::set<std::string> there (names.begin (), names.end ());
    for (auto it = this->seen_.begin (); it != this->seen_.end ();)
      it = there.count (it->first) != 0 ? std::next (it) : this->seen_.erase (it);
    for (auto it = this->problems_.begin (); it != this->problems_.end ();)
      if (there.count (it->first) == 0)
        {
          this->store_.problem (it->first, std::string ());
          it = this->problems_.erase (it);
        }
      else
        ++it;
    return stored;
  }

  // Counts lines, not pieces: with a batch of 500, pieces of 300 and 250 lines go in together as
  // 550. After a flush the id is this piece's own, because it was the last one pushed.
  std::int64_t
  Loader::queue (Piece piece)
  {
    this->pendingLines_ += piece.lines.size ();
    this->pending_.push_back (std::move (piece));
    std::int64_t id = this->pending_.back ().id;
    if (this->pendingLines_ >= this->batch_)
      {
        this->flush ();
        id = this->flushedId_;
      }
    return id;
  }

  void
  Loader::flush ()
  {
    if (this->pending_.empty ())
      return;
    try
      {
        this->store_.commit (this->pending_);
      }
    catch (...)
      {
        // Nothing of it stored: every file is looked at afresh.
        this->pending_.clear ();
        this->pendingLines_ = 0;
        this->seen_.clear ();
        throw;
      }
    // Taken between the commit and the clear: before the one a new file's id is not made yet,
    // after the other the piece is gone.
    this->flushedId_ = this->pending_.back ().id;
    this->pending_.clear ();
    this->pendingLines_ = 0;
  }

  // Remembers a failure as well as a success: an unchanged file gives its old result without being
  // opened, and note () stays quiet about it. A file whose state could not be taken is tried each
  // time and never remembered.
  std::string
  Loader::load (const std::string &name, std::size_t &stored)
  {
    // Looked at before the load: a write during it is a change next time.
    Seen now;
    switch (look (this->folder_ + "/" + name, now.state))
      {
      case Look::GONE: this->seen_.erase (name); return std::string ();
      case Look::FAILED: this->seen_.erase (name); return this->loadFile (name, stored);
      case Look::THERE: break;
      }
    const auto known = this->seen_.find (name);
    // An exception from loadFile () passes the marking below by, so the file is not taken for
    // seen.
    if (known != this->seen_.end () && known->second.state == now.state)
      return known->second.result;
    now.result = this->loadFile (name, stored);
    return (this->seen_[name] = now).result;
  }

  std::string
  Loader::loadFile (const std::string &name, std::size_t &stored)
  {
    const std::string path = this->folder_ + "/" + name;
    // Never blocking (a FIFO's open would, and every file after it), never
    // through a link; what it is, the open file says.
    LogFile file (path);
    if (!file)
      return file.why ();  // empty when it is gone since the listing
    const std::string kind = file.kind ();
    if (!kind.empty ())
      return kind;
    FileState st;
    if (!file.state (st))
      return "cannot look at it: " + file.why ();
    std::string head;
    if (!fileHead (file, head))
      return "cannot read it: " + file.why ();
    if (head.empty ())
      return std::string ();  // its first line is not whole yet: no identity to keep

    const std::string sender = this->log_.empty () ? senderOf (name) : std::string ();
    // Looked up by device, inode and head, so a rotated file goes on from its old position under
    // its new name.
    FileRecord record = this->store_.file (st.device, st.inode, head, name);
    // A position that cannot be is said, and the file loaded from its start:
    // what is stored already is a repeat, and repeats are no-ops.
    const char *impossible = nullptr;
    char before = '\n';
    // The range is checked before the byte is read. For a position of 120 in a file of 300 bytes,
    // byte 119 must be a newline; position 0 needs no check.
    if (record.position < 0)
      impossible = "is negative";
    else if (record.position > st.size)
      impossible = "is past its end (emptied in place and written again?)";
    else if (record.position > 0
             && (file.read (&before, 1, record.position - 1) != 1 || before != '\n'))
      impossible = "is not at the start of a line";
    if (impossible != nullptr)
      {
        std::fprintf (store::messages (), "alert-loader: %s: the position it was loaded to, %lld, %s: loaded from its start\n",
                      path.c_str (), static_cast<long long> (record.position), impossible);
        record.position = 0;
      }
    std::string buffer;
    std::int64_t offset = record.position;
    // Here offset is the start of the first line not yet queued, and buffer[0] is the byte at
    // offset. st.size is from before the reading, so a file that keeps growing cannot hold the
    // loop forever.
    while (offset < st.size)
      {
        // The next whole lines, up to the batch; a line longer than a chunk is read on.
        std::vector<Line> lines;
        std::int64_t end = offset;
        buffer.clear ();
        std::size_t scanned = 0;
        while (lines.size () < this->batch_)
          {
            const std::size_t cut = buffer.find ('\n', scanned);
            if (cut == std::string::npos)
              {
                // With a chunk used up and some lines in hand, the piece goes as it is, and the
                // cut-off line is read again at the start of the next. With no line yet, the
                // buffer grows until the line ends.
                if (buffer.size () >= CHUNK && !lines.empty ())
                  break;
                const std::size_t old = buffer.size ();
                buffer.resize (old + CHUNK);
                const long long n = file.read (&buffer[old], CHUNK, offset + static_cast<std::int64_t> (old));
                // Lines gathered for this piece are dropped, and since no position covers them
                // they can be read again later. Pieces already queued stay.
                if (n < 0)
                  return "cannot read it at " + std::to_string (offset + static_cast<std::int64_t> (old)) + ": "
                         + file.why ();
                buffer.resize (old + static_cast<std::size_t> (n));
                if (n == 0)
                  break;  // the rest is a line still being written
                scanned = old;
                continue;
              }
            Line l;
            l.position = end;
            // end is a place in the file, cut one in the buffer. With offset 100 and "ab\ncd\n",
            // the first line has position 100 and moves end to 103; the second is taken from
            // buffer index 3, has position 103 and moves end to 106.
            l.text.assign (buffer, static_cast<std::size_t> (end - offset), cut - static_cast<std::size_t> (end - offset));
            end = offset + static_cast<std::int64_t> (cut) + 1;
            scanned = cut + 1;
            if (l.text.empty ())
              continue;  // no alert, and nothing to keep
            if (isDeclaration (l.text))
              l.declaration = parseDeclaration (l.text, l.declared, l.reason);
            else
              l.alert = parseAlert (l.text, l.row, l.reason);
            Line glued;
            // A split adds two lines at once, so a piece can hold one more than the batch. A line
            // that is neither and cannot be split is still pushed, with its reason.
            if (!l.alert && !l.declaration && salvage (l, glued))
              {
                lines.push_back (std::move (l));
                lines.push_back (std::move (glued));
                continue;
              }
            lines.push_back (std::move (l));
          }
        // No whole line was found. Without this stop the same unfinished bytes would be read again
        // without end.
        if (end == offset)
          break;
        stored += lines.size ();
        // A stretch of empty lines makes a piece without lines, which still carries the position
        // past them.
        Piece piece;
        piece.id = record.id;
        piece.device = st.device;
        piece.inode = st.inode;
        piece.head = head;
        piece.name = name;
        piece.sender = sender;
        piece.lines = std::move (lines);
        piece.start = offset;
        piece.end = end;
        record.id = this->queue (std::move (piece));
        offset = end;
      }
    return std::string ();
  }
}
