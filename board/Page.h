// -*- C++ -*-
// The board's page and its files, built into the program (board/page/):
// the page needs nothing beyond the board.
#ifndef BOARD_PAGE_H
#define BOARD_PAGE_H

namespace board
{
  struct PageFile
  {
    const char *path, *type, *text;
  };
  /// The page first (index.html).
  extern const PageFile PAGE[3];
}

#endif /* BOARD_PAGE_H */
