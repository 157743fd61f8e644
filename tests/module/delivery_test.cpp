// One alert's way to the alert log server, against a recording server.
#include "HandlerFixture.h"
#include "Hresult.h"
#include "ThreadStart.h"

#include <gtest/gtest.h>
#include <regex>
#include <stdexcept>
#include <thread>

namespace
{
  using Delivery = HandlerTest;

  const char *const CREATION_LINE = "CoCreateInstance failedrc=";
  const char *const QUERY_LINE = "QueryInterface failed rc=";
  const char *const CALL_LINE = "LogAlert failed rc=";

  /// The whole line ACE writes for a failed COM step, with rc as it prints.
  std::regex
  com_line (const std::string &what, const std::string &rc)
  {
    // (%t)[%D] [%M] %I ...: thread id, ACE's timestamp, the priority's name,
    // no indentation at trace depth 0.
    return std::regex ("\\(\\d+\\)\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{6}\\] "
                       "\\[LM_DEBUG\\]  " + what + rc + "\n");
  }

}

TEST_F (Delivery, ArgumentsArriveInTheirPlacesAndOrder)
{
  AlertFields f;
  f.shortValue = 65535;
  f.longValue = -2147483647 - 1;
  f.firstText = "one";
  f.secondText = "two";
  f.thirdText = "three";
  f.textList = { "listed", "second entry", "third entry" };
  const Outcome o = this->deliver (makeAlert (f));
  EXPECT_EQ (o.result, 1);
  EXPECT_TRUE (o.lines.empty ());
  ASSERT_EQ (this->server.calls ().size (), 1u);
  const Call c = this->server.calls ()[0];
  EXPECT_EQ (c.shortValue, 65535);
  EXPECT_EQ (static_cast<std::uint32_t> (c.longValue), 0x80000000u);
  EXPECT_EQ (c.thirdText, u"three");
  EXPECT_EQ (c.listText, u"listed");
  EXPECT_EQ (c.secondText, u"two");
  EXPECT_EQ (c.firstText, u"one");
  if (o.bstrs)
    {
      EXPECT_EQ (o.bstrs->allocated, 4u);
      EXPECT_EQ (o.bstrs->freed, 4u);
    }
  EXPECT_EQ (this->server.live (), 0);
}

struct TextCase
{
  const char *name;
  AlertFields fields;
  std::u16string third, list, second, first;
};

class DeliveredTexts : public Delivery, public ::testing::WithParamInterface<TextCase>
{
};

TEST_P (DeliveredTexts, AreTheRecordsTexts)
{
  const Outcome o = this->deliver (makeAlert (GetParam ().fields));
  ASSERT_EQ (o.result, 1);
  EXPECT_TRUE (o.lines.empty ());
  ASSERT_EQ (this->server.calls ().size (), 1u);
  const Call c = this->server.calls ()[0];
  // Present (a non-null BSTR) and equal.
  EXPECT_EQ (c.thirdText, GetParam ().third);
  EXPECT_EQ (c.listText, GetParam ().list);
  EXPECT_EQ (c.secondText, GetParam ().second);
  EXPECT_EQ (c.firstText, GetParam ().first);
}

AlertFields
texts (std::string first, std::string second, std::string third, std::vector<std::string> list)
{
  AlertFields f;
  f.firstText = std::move (first);
  f.secondText = std::move (second);
  f.thirdText = std::move (third);
  f.textList = std::move (list);
  return f;
}

INSTANTIATE_TEST_SUITE_P (Cases, DeliveredTexts, ::testing::Values (
  TextCase{ "EmptyListGivesEmptyText", texts ("a", "b", "c", {}), u"c", u"", u"b", u"a" },
  TextCase{ "OneEntry", texts ("a", "b", "c", { "x" }), u"c", u"x", u"b", u"a" },
  TextCase{ "EmptyTextsAreEmptyNotNull", texts ("", "", "", { "" }), u"", u"", u"", u"" },
  TextCase{ "EmbeddedNulCutsTheText", texts (std::string ("ab\0cd", 5), "b", std::string ("\0c", 2),
                                             { std::string ("l\0m", 3) }),
            u"", u"l", u"b", u"ab" },
  // Texts are data to ACE and to the server, never a format.
  TextCase{ "FormatDirectivesAndControls", texts ("%s %n %p %x %@", "\x01\x1b[31m\x7f", "\t\r\n", { "%n%n%n" }),
            u"\t\r\n", u"%n%n%n", u"\x01\x1b[31m\x7f", u"%s %n %p %x %@" }),
  [] (const ::testing::TestParamInfo<TextCase> &i) { return std::string (i.param.name); });

TEST_F (Delivery, OneByteGivesTheThreadsCodePagesCharacter)
{
  AlertFields f = texts ("\x80", "\xE9", "plain", { "\xC3\xA9" });
  ASSERT_TRUE (platform::threadCodePage (platform::CodePage::Western));
  ASSERT_EQ (this->deliver (makeAlert (f)).result, 1);
  ASSERT_TRUE (platform::threadCodePage (platform::CodePage::Other));
  ASSERT_EQ (this->deliver (makeAlert (f)).result, 1);
  platform::threadCodePage (platform::CodePage::Default);

  const std::vector<Call> calls = this->server.calls ();
  ASSERT_EQ (calls.size (), 2u);
  EXPECT_EQ (calls[0].firstText, u"\u20AC");  // Windows-1252: the euro sign
  EXPECT_EQ (calls[0].secondText, u"\u00E9");
  EXPECT_EQ (calls[0].listText, u"\u00C3\u00A9");
#if defined (_WIN32)
  EXPECT_EQ (calls[1].firstText, u"\u0402");  // Windows-1251
  EXPECT_EQ (calls[1].secondText, u"\u0439");
  EXPECT_EQ (calls[1].listText, u"\u0413\u00A9");
#else
  EXPECT_EQ (calls[1].firstText, u"\uFFFD");  // not UTF-8: replaced
  EXPECT_EQ (calls[1].secondText, u"\uFFFD");
  EXPECT_EQ (calls[1].listText, u"\u00E9");
#endif
}

TEST_F (Delivery, EachAlertHasAServerInstanceOfItsOwn)
{
  ASSERT_EQ (this->deliver (makeAlert ()).result, 1);
  EXPECT_EQ (this->server.created (), 1);
  EXPECT_EQ (this->server.live (), 0);
  ASSERT_EQ (this->deliver (makeAlert ()).result, 1);
  EXPECT_EQ (this->server.created (), 2);
  EXPECT_EQ (this->server.live (), 0);
}

// ---- Faults -------------------------------------------------------------

/// One row of the fault table: what the server and the platform do, and how
/// the delivery must end. A row starts as a delivered alert; each call
/// changes one thing.
struct Fault
{
  const char *name;
  bool registered = true;
  std::function<void (Behaviour &)> server;
  std::function<void ()> platform;  // armed on the calling thread
  int result = 1;
  const char *line = nullptr;  // the COM step that logs, or none
  const char *rc = "";
  bool called = true;
  int nullArgument = 0;  // 0: none; 1..4: third, list, second, first

  static Fault row (const char *name) { Fault f; f.name = name; return f; }
  Fault unregistered () const { Fault f = *this; f.registered = false; return f; }
  Fault serverDoes (std::function<void (Behaviour &)> b) const { Fault f = *this; f.server = std::move (b); return f; }
  Fault platformDoes (std::function<void ()> p) const { Fault f = *this; f.platform = std::move (p); return f; }
  Fault gives (int r) const { Fault f = *this; f.result = r; return f; }
  /// Logs the line of @a step with @a hr and makes no call.
  Fault logs (const char *step, const char *hr) const { Fault f = *this; f.line = step; f.rc = hr; f.called = false; return f; }
  Fault nullArgumentAt (int n) const { Fault f = *this; f.nullArgument = n; return f; }
  /// LogAlert answers @a hr: a failure is an undelivered alert, logged with its code.
  Fault callAnswers (HRESULT hr, const char *logged = nullptr) const
  {
    Fault f = this->serverDoes ([hr] (Behaviour &b) { b.logResult = hr; });
    if (logged != nullptr)
      {
        f.line = CALL_LINE;
        f.rc = logged;
        f.result = 0;
      }
    return f;
  }
};

void PrintTo (const std::tuple<Fault, ThreadStart> &p, std::ostream *os) { *os << std::get<0> (p).name; }
void PrintTo (const TextCase &t, std::ostream *os) { *os << t.name; }

// Every path, on a thread outside COM, in the MTA and in an STA.
class Faults : public Delivery, public ::testing::WithParamInterface<std::tuple<Fault, ThreadStart>>
{
};

TEST_P (Faults, EndAsTheyShould)
{
  const Fault &fault = std::get<0> (GetParam ());
  const ThreadStart start = std::get<1> (GetParam ());
  if (fault.platform && !platform::FAULT_INJECTION)
    GTEST_SKIP () << "fault injection: the COM stand-in only";
  if (!fault.registered)
    this->unregister ();
  if (fault.server)
    fault.server (this->server.behaviour);
  std::thread host ([&] {
    const StartedIn joined (start);
    ASSERT_HR (joined.result (), start == ThreadStart::Outside ? S_FALSE : S_OK);
    if (fault.platform)
      fault.platform ();
    // On Windows a class object registered from the MTA reaches an STA caller
    // only through a proxy, which IAlertLog has not: the STA registers its own.
    const bool here = platform::WINDOWS && start == ThreadStart::InSTA && fault.registered;
    const Outcome o = this->deliver (makeAlert (), here ? RegisterHere::Yes : RegisterHere::No);
    platform::failAllocation (0);
    platform::skewConversion (0, 0);
    platform::overrideNextCreation (S_OK);

    EXPECT_EQ (o.result, fault.result);
    EXPECT_EQ (o.before, o.after) << "apartment changed";
    if (o.bstrs)
      {
        EXPECT_EQ (o.bstrs->allocated, o.bstrs->freed);
      }
    if (fault.line == nullptr)
      EXPECT_TRUE (o.lines.empty ()) << o.lines[0].text;
    else
      {
        ASSERT_EQ (o.lines.size (), 1u);
        EXPECT_EQ (o.lines[0].priority, LM_DEBUG);
        EXPECT_TRUE (std::regex_match (o.lines[0].text, com_line (fault.line, fault.rc))) << o.lines[0].text;
      }
  });
  host.join ();

  const std::vector<Call> calls = this->server.calls ();
  ASSERT_EQ (calls.size (), fault.called ? 1u : 0u);
  EXPECT_EQ (this->server.live (), 0) << "an instance was not released";
  // The server is called, and released for the last time, in the MTA the
  // module joined (a thread outside COM, or one already in it, one more
  // time), or in the caller's own STA: never after the module left COM.
  const platform::ApartmentState inside = start == ThreadStart::InSTA ? platform::ApartmentState{ platform::Apartment::STA, 1 }
    : platform::ApartmentState{ platform::Apartment::MTA, start == ThreadStart::InMTA ? 2u : 1u };
  const auto seen = [] (platform::ApartmentState s) { return platform::WINDOWS ? platform::ApartmentState{ s.type, 0 } : s; };
  if (this->server.created () > 0)
    {
      EXPECT_EQ (this->server.lastEnd (), seen (inside)) << "the instance's end";
    }
  if (fault.called)
    {
      const Call &c = calls[0];
      EXPECT_EQ (c.apartment, seen (inside)) << "inside the call";
      const std::optional<std::u16string> args[] = { c.thirdText, c.listText, c.secondText, c.firstText };
      for (int i = 0; i < 4; ++i)
        EXPECT_EQ (args[i].has_value (), fault.nullArgument != i + 1) << "argument " << i + 1;
    }
}

INSTANTIATE_TEST_SUITE_P (Table, Faults, ::testing::Combine (::testing::Values (
  Fault::row ("ClassNotRegistered").unregistered ().logs (CREATION_LINE, "80040154").gives (0),
  // Windows reports a factory's S_FALSE as S_OK; the stand-in forces it through.
  Fault::row ("FactorySaysFalse").serverDoes ([] (Behaviour &b) { b.create = S_FALSE; }),
  Fault::row ("CreationFalse").platformDoes ([] { platform::overrideNextCreation (S_FALSE); })
    .logs (CREATION_LINE, "1").gives (0),
  Fault::row ("CreationOkWithoutObject").serverDoes ([] (Behaviour &b) { b.createNull = true; })
    .logs (CREATION_LINE, "0").gives (0),
  Fault::row ("CreationFails").serverDoes ([] (Behaviour &b) { b.create = E_OUTOFMEMORY; })
    .logs (CREATION_LINE, "8007000e").gives (0),
  Fault::row ("NoIAlertLog").serverDoes ([] (Behaviour &b) { b.offersAlertLog = false; })
    .logs (QUERY_LINE, "80004002").gives (0),
  Fault::row ("QueryOkWithoutPointer").serverDoes ([] (Behaviour &b) { b.queryNull = true; })
    .logs (QUERY_LINE, "0").gives (0),
  // S_FALSE is no S_OK: the pointer it came with is released, not used.
  Fault::row ("QueryFalseWithPointer").serverDoes ([] (Behaviour &b) { b.queryFalse = true; })
    .logs (QUERY_LINE, "1").gives (0),
  Fault::row ("FirstAllocationFails").platformDoes ([] { platform::failAllocation (1); }).nullArgumentAt (1),
  Fault::row ("ThirdAllocationFails").platformDoes ([] { platform::failAllocation (3); }).nullArgumentAt (3),
  Fault::row ("SecondConversionCountDiffers").platformDoes ([] { platform::skewConversion (2, 1); }).nullArgumentAt (2),
  Fault::row ("LastConversionCountDiffers").platformDoes ([] { platform::skewConversion (4, -1); }).nullArgumentAt (4),
  Fault::row ("LogAlertFails").callAnswers (E_FAIL, "80004005"),
  Fault::row ("ServerDisconnected").callAnswers (RPC_E_DISCONNECTED, "80010108"),
  Fault::row ("ServerOutOfMemory").callAnswers (E_OUTOFMEMORY, "8007000e"),
  // Success codes other than S_OK are a server's way of saying "logged".
  Fault::row ("LogAlertSaysFalse").callAnswers (S_FALSE),
  Fault::row ("LogAlertSaysOtherSuccess").callAnswers (static_cast<HRESULT> (0x00040200)),
  Fault::row ("Delivered")),
  ::testing::Values (ThreadStart::Outside, ThreadStart::InMTA, ThreadStart::InSTA)),
  [] (const ::testing::TestParamInfo<std::tuple<Fault, ThreadStart>> &i) {
    return std::string (std::get<0> (i.param).name) + "_" + name (std::get<1> (i.param));
  });
