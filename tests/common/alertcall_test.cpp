// The call's places as the host contract gives them, said here apart from
// the field table: a swap there fails here, while the module and the servers
// (which take the places from the table) would still agree with each other.
#include "AlertCall.h"
#include "Hresult.h"
#include "ComObjects.h"
#include "ComOwners.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
  /// Takes LogAlert by position, as a server built from the contract would.
  class Positional final : public AlertLogObject
  {
  public:
    LONG values[2] = { 0, 0 };
    BSTR texts[4] = { nullptr, nullptr, nullptr, nullptr };

    HRESULT STDMETHODCALLTYPE
    LogAlert (LONG a1, LONG a2, BSTR a3, BSTR a4, BSTR a5, BSTR a6) override
    {
      this->values[0] = a1;
      this->values[1] = a2;
      this->texts[0] = a3;
      this->texts[1] = a4;
      this->texts[2] = a5;
      this->texts[3] = a6;
      return S_FALSE;
    }
  };

  /// Takes LogAlert by name.
  class Named final : public AlertLogServant<Named>
  {
  public:
    AlertArguments taken;
    HRESULT
    logAlert (const AlertArguments &a)
    {
      this->taken = a;
      return S_FALSE;
    }
  };

  /// Four texts told apart by their pointers.
  struct Texts
  {
    UniqueBstr first{ SysAllocStringLen (nullptr, 1) }, second{ SysAllocStringLen (nullptr, 2) },
      third{ SysAllocStringLen (nullptr, 3) }, list{ SysAllocStringLen (nullptr, 4) };
  };

  // shortValue, longValue, then thirdText, the list text, secondText, firstText.
  TEST (AlertCall, LogAlertTakesTheFieldsInTheHostContractsOrder)
  {
    const Texts t;
    AlertArguments a;
    a.shortValue = 65535;
    a.longValue = -7;
    a.firstText = t.first.get ();
    a.secondText = t.second.get ();
    a.thirdText = t.third.get ();
    a.listText = t.list.get ();
    Positional *log = new Positional;
    EXPECT_HR (logAlert (*log, a), S_FALSE);
    EXPECT_EQ (log->values[0], 65535);
    EXPECT_EQ (log->values[1], -7);
    EXPECT_EQ (log->texts[0], t.third.get ());
    EXPECT_EQ (log->texts[1], t.list.get ());
    EXPECT_EQ (log->texts[2], t.second.get ());
    EXPECT_EQ (log->texts[3], t.first.get ());
    log->Release ();
  }

  TEST (AlertCall, AServerTakesEachArgumentByItsName)
  {
    const Texts t;
    Named *log = new Named;
    IAlertLog *asCalled = log;
    EXPECT_HR (asCalled->LogAlert (1, 2, t.third.get (), t.list.get (), t.second.get (), t.first.get ()), S_FALSE);
    EXPECT_EQ (log->taken.shortValue, 1);
    EXPECT_EQ (log->taken.longValue, 2);
    EXPECT_EQ (log->taken.thirdText, t.third.get ());
    EXPECT_EQ (log->taken.listText, t.list.get ());
    EXPECT_EQ (log->taken.secondText, t.second.get ());
    EXPECT_EQ (log->taken.firstText, t.first.get ());
    log->Release ();
  }

  // The module converts and frees its texts in this order.
  TEST (AlertCall, TheTextsInTheCallsOrder)
  {
    ASSERT_EQ (ALERT_TEXTS_IN_CALL.size (), 4u);
    EXPECT_TRUE (ALERT_TEXTS_IN_CALL[0] == &AlertArguments::thirdText);
    EXPECT_TRUE (ALERT_TEXTS_IN_CALL[1] == &AlertArguments::listText);
    EXPECT_TRUE (ALERT_TEXTS_IN_CALL[2] == &AlertArguments::secondText);
    EXPECT_TRUE (ALERT_TEXTS_IN_CALL[3] == &AlertArguments::firstText);
  }
}
