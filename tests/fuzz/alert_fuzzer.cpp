// Messages built from fuzz input, through handle_event to a recording server:
// any type, any bytes in the texts (NUL and invalid sequences included), any
// list size, either code page, and the server's failures.
#include "Alerts.h"
#include "MadeHandler.h"
#include "RecordingServer.h"

#include "ace/Log_Msg.h"
#include "ace/Log_Msg_Callback.h"
#include "comstandin/testing.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <cstdio>
#include <cstdlib>

namespace
{
  /// Lines are formatted as usual, then dropped.
  struct Discard : ACE_Log_Msg_Callback
  {
    void log (ACE_Log_Record &) override {}
  };

  // Aborts on a broken rule, so libFuzzer stops at the input that caused it and can keep that
  // input for replay.
  void
  check (bool ok, const char *what)
  {
    if (!ok)
      {
        std::fprintf (stderr, "broken: %s\n", what);
        std::abort ();
      }
  }

  // Built once and shared by every input. The class object is registered in the constructor body,
  // after the server that supplies its factory has been constructed.
  struct Setup
  {
    Setup ()
    {
      ACE_LOG_MSG->msg_callback (&this->discard);
      // Without this the formatted lines would go to stderr as well as to the callback.
      ACE_LOG_MSG->clr_flags (ACE_Log_Msg::STDERR);
      ACE_LOG_MSG->set_flags (ACE_Log_Msg::MSG_CALLBACK);
      this->registration = new ClassRegistration (CLSID_AlertLog, this->server.factory ());
      check (this->registration->result () == S_OK, "registering the recording server");
    }
    Discard discard;
    RecordingServer server;
    ClassRegistration *registration;  // for the life of the process
    MadeHandler made;
    EventHandler *handler = &made.handler ();
  };

  // Input that has run out gives a shorter or empty text, so even a tiny input makes a complete
  // message.
  std::string
  bytes (FuzzedDataProvider &in, size_t most)
  {
    return in.ConsumeRandomLengthString (most);
  }
}

// Since the setup outlives each run, the behaviour is reset first, and armed faults and recorded
// calls are cleared before returning.
extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  static Setup setup;
  FuzzedDataProvider in (data, size);

  comstandin::setThreadCodePage (in.ConsumeBool () ? 1252 : CP_UTF8);
  Behaviour &b = setup.server.behaviour;
  b = Behaviour ();
  // At most one fault per input, so the expected outcome follows from this number alone; 0 injects
  // none.
  const int fault = in.ConsumeIntegralInRange (0, 8);
  switch (fault)
    {
    case 1: b.create = S_FALSE; break;  // reaches the module as S_OK, as on Windows
    case 2: b.createNull = true; break;
    case 3: b.offersAlertLog = false; break;
    case 4: b.queryNull = true; break;
    case 5: b.logResult = E_FAIL; break;
    // One delivery makes four strings, so 1 to 4 chooses which of them fails.
    case 6: comstandin::failAllocation (in.ConsumeIntegralInRange (1, 4)); break;
    case 7: comstandin::skewConversion (in.ConsumeIntegralInRange (1, 4), in.ConsumeBool () ? 1 : -1); break;
    case 8: comstandin::overrideNextCreation (S_FALSE); break;
    default: break;
    }
  // Faults 2, 3, 4 and 8 stop the delivery before LogAlert. With fault 3 an alert gives result 0
  // and no call; with fault 5 it gives result 0 and one call.
  const bool called = fault <= 1 || (fault >= 5 && fault <= 7);
  const bool logged = called && fault != 5;  // a failed LogAlert is no delivered alert

  const bool is_alert = in.ConsumeIntegralInRange (0, 9) != 0;
  AlertFields f;
  f.shortValue = in.ConsumeIntegral<std::uint16_t> ();
  f.longValue = in.ConsumeIntegral<std::int32_t> ();
  f.firstText = bytes (in, 256);
  f.secondText = bytes (in, 256);
  f.thirdText = bytes (in, 256);
  f.textList.resize (in.ConsumeIntegralInRange<size_t> (0, 40));
  for (std::string &entry : f.textList)
    entry = bytes (in, 32);
  std::shared_ptr<ACE_Message_Block> message = makeAlert (f);
  if (!is_alert)
    message->data_block ()->msg_type (in.ConsumeIntegralInRange<int> (0, 0x7FFFFFFF));
  // Read back from the message, because the random type may happen to be the alert type.
  const bool alert = message->msg_type () == ALERT_INDICATION_TYPE;

  const comstandin::ApartmentState before = comstandin::apartment ();
  const comstandin::BstrCounts start = comstandin::bstrCounts ();
  const int result = setup.handler->handle_event (message);
  const comstandin::BstrCounts end = comstandin::bstrCounts ();
  // A fault that this message never reached, for instance because it was no alert, would otherwise
  // hit the next input.
  comstandin::failAllocation (0);
  comstandin::skewConversion (0, 0);
  comstandin::overrideNextCreation (S_OK);

  check (result == (alert ? (logged ? 1 : 0) : -1), "result");
  check (comstandin::apartment () == before, "apartment");
  // The counts run on across inputs, so only their growth is compared.
  check (end.allocated - start.allocated == end.freed - start.freed, "strings freed");
  check (setup.server.live () == 0, "instances released");
  // The handler must not keep a reference once it has returned.
  check (message.use_count () == 1, "message reference");
  const std::vector<Call> calls = setup.server.calls ();
  check (calls.size () == (alert && called ? 1u : 0u), "one call per alert that reaches the server");
  if (!calls.empty ())
    {
      const Call &c = calls[0];
      check (c.shortValue == f.shortValue && c.longValue == f.longValue, "numbers");
      // No code page turns a byte into more than one UTF-16 unit; a text ends at its first NUL.
      auto fits = [] (const std::optional<std::u16string> &t, const std::string &s) {
        // A missing text passes here; the check on presence below decides when that is allowed.
        return !t || (t->size () <= s.size () && t->find (u'\0') == std::u16string::npos);
      };
      check (fits (c.firstText, f.firstText) && fits (c.secondText, f.secondText)
               && fits (c.thirdText, f.thirdText)
               && fits (c.listText, f.textList.empty () ? std::string () : f.textList[0]),
             "texts");
      check (fault == 6 || fault == 7 || (c.firstText && c.secondText && c.thirdText && c.listText), "texts present");
    }
  // A call left here would make the next input's count wrong.
  setup.server.forget ();
  return 0;
}
