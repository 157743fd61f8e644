// A handler made by the module's factory, with a recording server registered
// for CLSID_AlertLog, and a way to call it that captures what it changes.
#ifndef TESTS_HANDLERFIXTURE_H
#define TESTS_HANDLERFIXTURE_H

#include "Alerts.h"
#include "COMEventHandler.h"
#include "LogCapture.h"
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
    : object_ (_make_COMEventHandler (&gobbler_))
  {
    this->registration_.emplace (CLSID_AlertLog, this->server.factory ());
  }
  ~HandlerTest () override { this->gobbler_ (this->object_); }

  EventHandler &handler () { return *dynamic_cast<EventHandler *> (this->object_); }

  /// handle_event on this thread, with ACE's lines captured.
  Outcome
  deliver (std::shared_ptr<ACE_Message_Block> message)
  {
    Outcome o;
    LogCapture capture;
    const std::optional<platform::BstrCounts> start = platform::bstrCounts ();
    o.before = platform::apartment ();
    o.result = this->handler ().handle_event (std::move (message));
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
  ACE_Service_Object_Exterminator gobbler_ = nullptr;
  ACE_Service_Object *object_;
};

#endif /* TESTS_HANDLERFIXTURE_H */
