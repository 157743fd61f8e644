#include "COMEventHandler.h"
#include "ComOwners.h"
#include "IAlertLog.h"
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

  // Converted in the order the call takes them, freed in the same order.
  UniqueBstr texts[] = {
    UniqueBstr (ansiToBstr (alert->thirdText.c_str ())),
    UniqueBstr (ansiToBstr (alert->textList.empty () ? "" : alert->textList.front ().c_str ())),
    UniqueBstr (ansiToBstr (alert->secondText.c_str ())),
    UniqueBstr (ansiToBstr (alert->firstText.c_str ())),
  };
  rc = log->LogAlert (alert->shortValue, alert->longValue,
                      texts[0].get (), texts[1].get (), texts[2].get (), texts[3].get ());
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
