#include "COMEventHandler.h"
#include "ComOwners.h"
#include "AlertCall.h"
#include "ScopedApartment.h"
#include "ServiceNames.h"
#include "TOLM_AlertIndication.h"
#include "Version.h"
#include "ace/Log_Msg.h"

COMEH_VERSION_MARK;

namespace
{
  /// The text up to its NUL, in the thread's ANSI code page, as a new BSTR;
  /// null when it cannot be converted.
  BSTR
  ansiToBstr (const char *text)
  {
    if (text == nullptr)
      return nullptr;
    const int n = MultiByteToWideChar (CP_THREAD_ACP, 0, text, -1, nullptr, 0);
    if (n == 0)
      return nullptr;
    UniqueBstr s (SysAllocStringLen (nullptr, static_cast<UINT> (n - 1)));
    if (!s || MultiByteToWideChar (CP_THREAD_ACP, 0, text, -1, s.get (), n) != n)
      return nullptr;
    return s.release ();
  }

  /// The record's text that goes as @a Text of the call; a text of the call
  /// without one here fails to compile.
  template <BSTR AlertArguments::*Text> const char *recordText (const TOLM_AlertIndication &) = delete;
  template <> const char *recordText<&AlertArguments::firstText> (const TOLM_AlertIndication &a) { return a.firstText.c_str (); }
  template <> const char *recordText<&AlertArguments::secondText> (const TOLM_AlertIndication &a) { return a.secondText.c_str (); }
  template <> const char *recordText<&AlertArguments::thirdText> (const TOLM_AlertIndication &a) { return a.thirdText.c_str (); }
  /// The list's first entry, or "" when it has none.
  template <>
  const char *
  recordText<&AlertArguments::listText> (const TOLM_AlertIndication &a)
  {
    return a.textList.empty () ? "" : a.textList.front ().c_str ();
  }

  /// Each text of @a alert into @a texts and @a call, in the order the call takes them.
  template <std::size_t... I>
  void
  convert (const TOLM_AlertIndication &alert, UniqueBstr (&texts)[sizeof... (I)], AlertArguments &call,
           std::index_sequence<I...>)
  {
    ((texts[I].reset (ansiToBstr (recordText<ALERT_TEXTS_IN_CALL[I]> (alert))),
      call.*ALERT_TEXTS_IN_CALL[I] = texts[I].get ()),
     ...);
  }
}

COMEventHandler::COMEventHandler ()
  : filter_ (std::make_shared<SimpleFilter> (250))
{
  SimpleFilter::defaultInitialization (this->filter_);
}

COMEventHandler::~COMEventHandler ()
{
  this->filter_.reset ();
}

int
COMEventHandler::init (int argc, ACE_TCHAR *argv[])
{
  return EventHandler::init (argc, argv);
}

const ACE_CString
COMEventHandler::name ()
{
  return COM_EVENT_HANDLER_SERVICE_NAME;
}

std::shared_ptr<EventsFilter>
COMEventHandler::getFilter ()
{
  return this->filter_;
}

void
COMEventHandler::initFilter ()
{
  SimpleFilter::defaultInitialization (this->filter_);
}

int
COMEventHandler::handle_event (std::shared_ptr<ACE_Message_Block> message)
{
  // The host promises neither an empty pointer nor a block without data;
  // both are refused rather than dereferenced.
  ACE_Data_Block *const block = message ? message->data_block () : nullptr;
  if (block != nullptr && block->msg_type () == ALERT_INDICATION_TYPE)
    return this->COMLogging (static_cast<TOLM_AlertIndication *> (block));

  ACE_ERROR_RETURN ((LM_ERROR, ACE_TEXT ("Invalid Message.\n")), -1);
}

int
COMEventHandler::COMLogging (TOLM_AlertIndication *alert)
{
  // Declared first so that it ends last: both releases come before leaving COM.
  const ScopedApartment apartment (COINIT_MULTITHREADED);

  ComPtr<IUnknown> server;
  HRESULT rc = CoCreateInstance (CLSID_AlertLog, nullptr, CLSCTX_ALL, IID_IUnknown, server.put_void ());
  if (rc != S_OK || server.get () == nullptr)
    {
      // "failedrc" without a space is this system's own line: log readers
      // match it to the character, so it stays as it is.
      ACE_DEBUG ((LM_DEBUG,
                  ACE_TEXT ("(%t)[%D] [%M] %I CoCreateInstance failedrc=%x\n"),
                  static_cast<unsigned int> (rc)));
      return 0;
    }

  ComPtr<IAlertLog> log;
  rc = server->QueryInterface (IID_IAlertLog, log.put_void ());
  if (rc != S_OK || log.get () == nullptr)
    {
      ACE_DEBUG ((LM_DEBUG,
                  ACE_TEXT ("(%t)[%D] [%M] %I QueryInterface failed rc=%x\n"),
                  static_cast<unsigned int> (rc)));
      return 0;
    }

  AlertArguments call;
  call.shortValue = alert->shortValue;
  call.longValue = alert->longValue;
  // Converted in the order the call takes them, freed in the same order.
  UniqueBstr texts[ALERT_TEXTS_IN_CALL.size ()];
  convert (*alert, texts, call, std::make_index_sequence<ALERT_TEXTS_IN_CALL.size ()> ());
  rc = logAlert (*log.get (), call);
  // Each freed now, a null one too: the call took all four.
  for (UniqueBstr &text : texts)
    SysFreeString (text.release ());
  // A failure is an alert the server did not log: the host must not count it
  // as delivered. Any success code (S_FALSE included) is a logged alert.
  if (FAILED (rc))
    {
      ACE_DEBUG ((LM_DEBUG,
                  ACE_TEXT ("(%t)[%D] [%M] %I LogAlert failed rc=%x\n"),
                  static_cast<unsigned int> (rc)));
      return 0;
    }
  return 1;
}

ACE_FACTORY_DEFINE (COMEventHandler, COMEventHandler)
