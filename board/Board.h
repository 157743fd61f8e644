// -*- C++ -*-
// The board's web server: HTTPS, one page and its data, each answer read
// from the store as the logged-in reader (Sessions.h), every parameter
// checked and every query bounded.
#ifndef BOARD_BOARD_H
#define BOARD_BOARD_H

#include <chrono>
#include <memory>
#include <string>

namespace board
{
  struct Settings
  {
    std::string store;  ///< libpq's conninfo of the store, without a user
    std::string listen = "127.0.0.1";
    int port = 8443;
    std::string cert, key;  ///< the site's certificate for the board's name, and its key
    std::chrono::seconds idle{ 8 * 3600 };
    std::string timeout = "5s";  ///< each query's at the most
    unsigned views = 64;         ///< live views open at once, at the most
  };

  class Board
  {
  public:
    explicit Board (const Settings &settings);
    ~Board ();
    /// Listens; false with @a why when it cannot (the certificate, the port).
    bool bind (std::string &why);
    /// Serves until stop ().
    void serve ();
    void stop ();

  private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
  };
}

#endif /* BOARD_BOARD_H */
