// A handler made by the module's factory, with a recording server registered
// for CLSID_AlertLog, and a way to call it that captures what it changes.
#ifndef TESTS_HANDLERFIXTURE_H
#define TESTS_HANDLERFIXTURE_H

#include "Alerts.h"
#include "COMEventHandler.h"
#include "LogCapture.h"
#include "MadeHandler.h"
#include "Platform.h"
#include "RecordingServer.h"

#include <gtest/gtest.h>
#include <optional>

struct Outcome
{
  int result;
  std::vector<LogLine> lines;
  platform::ApartmentState before, after;
  std::optional<platform::BstrCounts> bstrs;  // during the call, where the platform tells
};

class HandlerTest : public ::testing::Test
{
protected:
  HandlerTest ()
  {
    this->registration_.emplace (CLSID_AlertLog, this->server.factory ());
    EXPECT_EQ (S_OK, this->registration_->result ()) << "registering the recording server";
  }

  EventHandler &handler () { return this->made_.handler (); }

  /// handle_event on this thread, with ACE's lines captured. RegisterHere
  /// registers the server's class from this thread for the call only, after
  /// the apartment probe (which, on Windows, leaves COM and joins it again,
  /// and that revokes what the thread had registered).
  enum class RegisterHere { No, Yes };
  Outcome
  deliver (std::shared_ptr<ACE_Message_Block> message, RegisterHere here = RegisterHere::No)
  {
    Outcome o;
    LogCapture capture;
    const std::optional<platform::BstrCounts> start = platform::bstrCounts ();
    o.before = platform::apartment ();
    {
      std::optional<ThreadClassRegistration> local;
      if (here == RegisterHere::Yes)
        {
          local.emplace (CLSID_AlertLog, this->server.factory ());
          EXPECT_EQ (S_OK, local->result ()) << "registering the recording server on this thread";
        }
      o.result = this->handler ().handle_event (std::move (message));
    }
    o.after = platform::apartment ();
    if (const std::optional<platform::BstrCounts> end = platform::bstrCounts ())
      o.bstrs = platform::BstrCounts{ end->allocated - start->allocated, end->freed - start->freed };
    o.lines = capture.lines;
    return o;
  }

  void unregister () { this->registration_.reset (); }

  RecordingServer server;

private:
  std::optional<ClassRegistration> registration_;
  MadeHandler made_;
};

#endif /* TESTS_HANDLERFIXTURE_H */
