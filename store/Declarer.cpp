/*
 * Keeps the last seq of each writer in a log and its rotated files, without rereading what earlier
 * looks covered. look () reads each matching file on from its kept offset and raises its writers'
 * maxima; writers () merges these across files; state () puts everything into a text that the
 * constructor takes back. Files are known by device and inode, so a rename keeps offset and
 * writers.
 */
#include "Declarer.h"

#include "AlertRow.h"
#include "Hex.h"
#include "Loader.h"
#include "LogFile.h"

#include <algorithm>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

namespace store
{
  namespace
  {
    const std::size_t CHUNK = 1u << 20;
  }

  // The parse is told not to throw: broken JSON gives a value that is no object, hence false.
  // writer and seq may be overwritten even when the answer is false, so use them only on true.
  bool
  writerAndSeq (const std::string &line, std::string &writer, std::int64_t &seq)
  {
    // The stamps alone, without the texts' conversions a whole alert needs.
    const nlohmann::json j = nlohmann::json::parse (line, nullptr, false);
    if (!j.is_object ())
      return false;
    const auto w = j.find ("writer"), s = j.find ("seq");
    // An unsigned value above INT64_MAX would come out negative as int64, so it is refused before
    // the conversion.
    if (w == j.end () || !w->is_string () || s == j.end () || !s->is_number_integer ()
        || (s->is_number_unsigned () && s->get<std::uint64_t> () > INT64_MAX))
      return false;
    writer = w->get<std::string> ();
    seq = s->get<std::int64_t> ();
    return writer.size () == 16 && writer.find_first_not_of ("0123456789abcdef") == std::string::npos && seq > 0;
  }

  // Reads state ()'s words back: each "writer" entry belongs to the last "file" entry before it,
  // and one with no file before it ends the reading. An empty text leaves no files.
  HeldWriters::HeldWriters (const std::string &state)
  {
    std::istringstream in (state);
    std::string kind;
    File *file = nullptr;
    while (in >> kind)
      if (kind == "file")
        {
          Identity id;
          File f;
          if (!(in >> id.first >> id.second >> f.offset >> f.head) || f.offset < 0)
            break;
          // The pointer stays good while more files are added, since a std::map does not move its
          // elements.
          file = &(this->files_[id] = f);
        }
      else if (kind == "writer" && file != nullptr)
        {
          std::string w;
          std::int64_t seq = 0;
          if (!(in >> w >> seq))
            break;
          file->last[w] = seq;
        }
      else
        break;
    if (!in.eof ())
      this->files_.clear ();  // not ours: every file read again
  }

  void
  HeldWriters::look (const std::string &log)
  {
    const std::size_t slash = log.rfind ('/');
    const std::string folder = slash == std::string::npos ? "." : log.substr (0, slash + 1);
    const std::string base = slash == std::string::npos ? log : log.substr (slash + 1);
    std::set<Identity> seen;
    std::vector<std::string> names;
    std::string why;
    if (!folderNames (folder, names, why))
      throw std::runtime_error ("cannot read " + folder + ": " + why);
    for (const std::string &name : names)
      {
        if (name.compare (0, base.size (), base) != 0)
          continue;
        LogFile file (folder + "/" + name);
        FileState st;
        std::string head;
        // A file passed over here is not put into seen either, so the loop at the end drops what
        // was kept of it.
        if (!file || !file.kind ().empty () || !file.state (st) || !fileHead (file, head) || head.empty ())
          continue;
        const Identity id (st.device, st.inode);
        seen.insert (id);
        File &f = this->files_[id];
        // A new entry has an empty head, which no file reaching this line has, so it takes this
        // way too and starts at 0.
        if (f.head != hexOf (head) || f.offset > st.size)
          f = File{ hexOf (head), 0, {} };  // another file, or emptied in place
        // The bytes from the offset on; a line longer than a read is read on.
        std::string buffer;
        std::size_t scanned = 0;
        while (f.offset + static_cast<std::int64_t> (buffer.size ()) < st.size)
          {
            const std::size_t old = buffer.size ();
            buffer.resize (old + CHUNK);
            const long long n = file.read (&buffer[old], CHUNK, f.offset + static_cast<std::int64_t> (old));
            buffer.resize (old + static_cast<std::size_t> (std::max (n, 0LL)));
            if (n <= 0)
              break;
            // With "ab\ncd\nef" in the buffer, two lines are taken, start ends at 6, the offset
            // moves on by 6 and "ef" stays with scanned at 2. The next read appends behind it and
            // searches only the new bytes.
            std::size_t start = 0;
            for (std::size_t cut; (cut = buffer.find ('\n', scanned)) != std::string::npos; start = scanned = cut + 1)
              {
                std::string writer;
                std::int64_t seq = 0;
                if (writerAndSeq (buffer.substr (start, cut - start), writer, seq))
                  {
                    std::int64_t &last = f.last[writer];
                    last = std::max (last, seq);
                  }
              }
            f.offset += static_cast<std::int64_t> (start);
            buffer.erase (0, start);
            scanned = buffer.size ();
          }
      }
    for (auto it = this->files_.begin (); it != this->files_.end ();)
      it = seen.count (it->first) != 0 ? std::next (it) : this->files_.erase (it);
  }

  // A writer whose lines are spread over a rotation, say up to 40 in one file and 55 in the next,
  // comes out once, with 55.
  std::map<std::string, std::int64_t>
  HeldWriters::writers () const
  {
    std::map<std::string, std::int64_t> out;
    for (const auto &f : this->files_)
      for (const auto &w : f.second.last)
        out[w.first] = std::max (out[w.first], w.second);
    return out;
  }

  // The offset written covers whole lines only, so a half-written last line is read again by
  // whoever goes on from this text.
  std::string
  HeldWriters::state () const
  {
    std::string out;
    for (const auto &f : this->files_)
      {
        out += "file " + std::to_string (f.first.first) + ' ' + std::to_string (f.first.second) + ' '
               + std::to_string (f.second.offset) + ' ' + f.second.head + '\n';
        for (const auto &w : f.second.last)
          out += "writer " + w.first + ' ' + std::to_string (w.second) + '\n';
      }
    return out;
  }
}
