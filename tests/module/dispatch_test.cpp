// How handle_event sorts messages, and what it does with the message it holds.
#include "HandlerFixture.h"

#include <atomic>
#include <stdexcept>

namespace
{
  using Dispatch = HandlerTest;

  // Starts from a complete alert and overwrites only the type tag of its data block, so the record
  // inside is still an alert and the tag alone says otherwise.
  std::shared_ptr<ACE_Message_Block>
  alert_of_type (ACE_Message_Block::ACE_Message_Type type)
  {
    std::shared_ptr<ACE_Message_Block> m = makeAlert ();
    m->data_block ()->msg_type (type);
    return m;
  }

  // One case of the table: a message, the result handle_event must give for it, and whether the
  // server must see a call.
  struct Row
  {
    const char *name;
    // A function rather than a message, so each message is built inside the test body and not
    // while the table is being registered.
    std::function<std::shared_ptr<ACE_Message_Block> ()> message;
    int result;
    bool delivered;
  };
  // GoogleTest finds this by argument-dependent lookup; without it a failing row would be printed
  // as raw bytes.
  void PrintTo (const Row &r, std::ostream *os) { *os << r.name; }

  class DispatchTable : public HandlerTest, public ::testing::WithParamInterface<Row>
  {
  };

  // Deleter for a shared_ptr to a message block. The block is given back with release, since it is
  // reference counted, and the flag records that the last shared_ptr has gone.
  struct Released
  {
    // Not owned. It must outlive every shared_ptr copy that carries this deleter.
    std::atomic<bool> *flag;
    void operator() (ACE_Message_Block *m) const
    {
      flag->store (true);
      m->release ();
    }
  };
}

TEST_P (DispatchTable, GivesResultCallAndLine)
{
  const Outcome o = this->deliver (GetParam ().message ());
  EXPECT_EQ (o.result, GetParam ().result);
  EXPECT_EQ (this->server.calls ().size (), GetParam ().delivered ? 1u : 0u);
  if (GetParam ().result == -1)
    {
      // Stops the test here when no line was logged, because the next two checks index the first
      // one.
      ASSERT_EQ (o.lines.size (), 1u);
      EXPECT_EQ (o.lines[0].priority, LM_ERROR);
      EXPECT_EQ (o.lines[0].text, "Invalid Message.\n");
    }
  else
    EXPECT_TRUE (o.lines.empty ());
}

INSTANTIATE_TEST_SUITE_P (Types, DispatchTable, ::testing::Values (
  Row{ "Alert", [] { return makeAlert (); }, 1, true },
  Row{ "AlertWithBytes", [] { return makeAlert (AlertFields (), 64); }, 1, true },
  Row{ "User", [] { return makeEventMessage (ACE_Message_Block::MB_USER); }, -1, false },
  Row{ "User1", [] { return makeEventMessage (ACE_Message_Block::MB_USER + 1); }, -1, false },
  Row{ "User3", [] { return makeEventMessage (ACE_Message_Block::MB_USER + 3); }, -1, false },
  Row{ "AlertBitsInAnotherType", [] { return makeEventMessage (0x282); }, -1, false },
  Row{ "Protocol", [] { return makeEventMessage (ACE_Message_Block::MB_PROTO); }, -1, false },
  Row{ "AlertRecordOfAnotherType", [] { return alert_of_type (0x203); }, -1, false },
  Row{ "EmptyPointer", [] { return std::shared_ptr<ACE_Message_Block> (); }, -1, false },
  Row{ "NoDataBlock", [] {
         std::shared_ptr<ACE_Message_Block> m = makeEventMessage (ALERT_INDICATION_TYPE);
         // replace_data_block hands back the old block without releasing it, so it is released
         // here. The message itself stays valid but has no data block to read a type from.
         m->replace_data_block (nullptr)->release ();
         return m;
       }, -1, false }),
  [] (const ::testing::TestParamInfo<Row> &i) { return std::string (i.param.name); });

TEST_F (Dispatch, MessageUseCountIsTheSameAfterEveryPath)
{
  std::shared_ptr<ACE_Message_Block> alert = makeAlert ();
  std::shared_ptr<ACE_Message_Block> other = makeEventMessage (ACE_Message_Block::MB_USER);

  // This is 1, as the local pointer is the sole owner. The lambda below captures by reference and
  // so adds nothing to the count.
  const long before = alert.use_count ();
  // During the server's call exactly one more owner may exist, so the count goes from 1 to 2 and
  // must be back at 1 afterwards.
  this->server.behaviour.duringCall = [&] { EXPECT_EQ (alert.use_count (), before + 1); };
  EXPECT_EQ (this->deliver (alert).result, 1);
  EXPECT_EQ (alert.use_count (), before);

  EXPECT_EQ (this->deliver (other).result, -1);
  EXPECT_EQ (other.use_count (), 1);

  // With the server unregistered the alert passes the type check but cannot be delivered. The
  // result is 0, as distinct from -1 for a message that is not an alert.
  this->unregister ();
  EXPECT_EQ (this->deliver (alert).result, 0);
  EXPECT_EQ (alert.use_count (), before);
}

TEST_F (Dispatch, AnExceptionPassesThroughAndReleasesEverything)
{
  std::shared_ptr<ACE_Message_Block> alert = makeAlert ();
  this->server.behaviour.duringCall = [] { throw std::runtime_error ("server fault"); };
  const platform::ApartmentState before = platform::apartment ();
  // Empty where the platform cannot count strings. The check below reads start only if the later
  // call gives counts, so both calls must agree on that.
  const std::optional<platform::BstrCounts> start = platform::bstrCounts ();
  EXPECT_THROW (this->handler ().handle_event (alert), std::runtime_error);
  // Unwinding has destroyed the handler's copy, leaving only the local pointer.
  EXPECT_EQ (alert.use_count (), 1);
  EXPECT_EQ (platform::apartment (), before);
  if (const std::optional<platform::BstrCounts> end = platform::bstrCounts ())
    {
      // Differences are compared because the counters run for the whole process. Four strings made
      // and four freed means that the throw leaked none.
      EXPECT_EQ (end->allocated - start->allocated, 4u);
      EXPECT_EQ (end->freed - start->freed, 4u);
    }
  EXPECT_EQ (this->server.live (), 0);
}

TEST_F (Dispatch, MessageTheHostLetGoOfLivesUntilDeliveryEnds)
{
  // Declared before the message, so that the flag still exists whenever the deleter runs.
  std::atomic<bool> destroyed{ false };
  TOLM_AlertIndication *record = TOLM_AlertIndication::create ();
  record->firstText = "kept";
  std::shared_ptr<ACE_Message_Block> alert (new ACE_Message_Block (record), Released{ &destroyed });
  bool alive_in_call = false;
  this->server.behaviour.duringCall = [&] { alive_in_call = !destroyed.load (); };

  // Moving empties the local pointer, so the handler's parameter carries the only reference. The
  // message must survive the server's call on that alone, and be gone once the statement ends.
  EXPECT_EQ (this->handler ().handle_event (std::move (alert)), 1);
  EXPECT_TRUE (alive_in_call);
  EXPECT_TRUE (destroyed.load ());
  ASSERT_EQ (this->server.calls ().size (), 1u);
  EXPECT_EQ (this->server.calls ()[0].firstText, u"kept");
}
