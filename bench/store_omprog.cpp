// The store fed by the collector's rsyslog itself (omprog with
// confirmMessages), to set beside alert-loader in the benchmark: rsyslog
// holds a line's RELP confirmation until this program has answered it.
//
//   store_omprog CONNINFO
//
// Each line on stdin is "SENDER LINE" (the action's template). Outside a
// transaction a line is committed, then answered OK; inside one (useTransactions)
// each is answered DEFER_COMMIT, and the commit mark OK once all are
// committed. A failure is answered with its message: rsyslog sends again.
// The store's per-file positions go unused: each sender is a "file" whose
// position counts its lines.
#include "PgStore.h"

#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace
{
  struct Sender
  {
    store::FileRecord record;
    std::vector<store::Line> lines;
  };

  void
  answer (const char *text)
  {
    std::fputs (text, stdout);
    std::fputc ('\n', stdout);
    std::fflush (stdout);
  }
}

int
main (int argc, char *argv[])
{
  if (argc != 2)
    {
      std::fputs ("usage: store_omprog CONNINFO\n", stderr);
      return 2;
    }
  try
    {
      store::PgStore db (argv[1]);
      std::map<std::string, Sender> senders;
      bool inTransaction = false;
      const auto commitAll = [&] {
        std::vector<store::Piece> pieces;
        for (auto &s : senders)
          if (!s.second.lines.empty ())
            {
              store::Piece p;
              p.id = s.second.record.id;
              p.head = s.first;
              p.name = "omprog:" + s.first;
              p.sender = s.first;
              p.end = s.second.record.position + static_cast<std::int64_t> (s.second.lines.size ());
              p.lines = std::move (s.second.lines);
              s.second.lines.clear ();
              pieces.push_back (std::move (p));
            }
        if (pieces.empty ())
          return;
        db.commit (pieces);
        for (const store::Piece &p : pieces)
          {
            Sender &s = senders[p.sender];
            s.record.id = p.id;
            s.record.position = p.end;
          }
      };
      answer ("OK");
      std::string text;
      while (std::getline (std::cin, text))
        {
          try
            {
              if (text == "BEGIN TRANSACTION")
                {
                  inTransaction = true;
                  answer ("OK");
                  continue;
                }
              if (text == "COMMIT TRANSACTION")
                {
                  inTransaction = false;
                  commitAll ();
                  answer ("OK");
                  continue;
                }
              const std::size_t space = text.find (' ');
              const std::string name = text.substr (0, space);
              auto found = senders.find (name);
              if (found == senders.end ())
                {
                  Sender s;
                  s.record = db.file (0, 0, name, "omprog:" + name);
                  found = senders.emplace (name, std::move (s)).first;
                }
              store::Line l;
              l.position = found->second.record.position + static_cast<std::int64_t> (found->second.lines.size ());
              l.text = space == std::string::npos ? std::string () : text.substr (space + 1);
              l.alert = store::parseAlert (l.text, l.row, l.reason);
              found->second.lines.push_back (std::move (l));
              if (inTransaction)
                answer ("DEFER_COMMIT");
              else
                {
                  commitAll ();
                  answer ("OK");
                }
            }
          catch (const store::Error &e)
            {
              for (auto &s : senders)
                s.second.lines.clear ();
              std::fprintf (stderr, "store_omprog: %s\n", e.what ());
              answer ("ERROR");
            }
        }
      return 0;
    }
  catch (const store::Error &e)
    {
      std::fprintf (stderr, "store_omprog: %s\n", e.what ());
      return 1;
    }
}
