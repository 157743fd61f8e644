// Messages as the host builds them.
#ifndef TESTS_ALERTS_H
#define TESTS_ALERTS_H

#include "EventMessage.h"
#include "TOLM_AlertIndication.h"
#include <initializer_list>
#include <memory>
#include <string>

// Turns a plain set of field values into an event message: makeAlert copies them into a newly
// created record and hands that to makeEventMessage, so a test sets just the fields it cares about
// and the defaults fill the rest.
struct AlertFields
{
  std::uint16_t shortValue = 1;
  std::int32_t longValue = 2;
  std::string firstText = "first";
  std::string secondText = "second";
  std::string thirdText = "third";
  std::vector<std::string> textList = { "list" };
};

inline std::shared_ptr<ACE_Message_Block>
makeAlert (const AlertFields &f = AlertFields (), size_t bufferSize = 0)
{
  TOLM_AlertIndication *record = TOLM_AlertIndication::create (bufferSize);
  record->shortValue = f.shortValue;
  record->longValue = f.longValue;
  // Lengths given, so that a NUL inside a text stays in it.
  record->firstText = ACE_CString (f.firstText.data (), f.firstText.size ());
  record->secondText = ACE_CString (f.secondText.data (), f.secondText.size ());
  record->thirdText = ACE_CString (f.thirdText.data (), f.thirdText.size ());
  // Appends in order; an empty textList leaves the record's list as create made it, while the
  // default gives one element.
  for (const std::string &t : f.textList)
    record->textList.push_back (ACE_CString (t.data (), t.size ()));
  return makeEventMessage (record);
}

#endif /* TESTS_ALERTS_H */
