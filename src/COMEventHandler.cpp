#include "COMEventHandler.h"
#include "IAlertLog.h"
#include "ScopedApartment.h"
#include "ServiceNames.h"
#include "TOLM_AlertIndication.h"
#include "ace/Log_Msg.h"

namespace
{
  /// Owns one interface pointer and releases it when it ends.
  template <typename Interface>
  class ComPtr
  {
  public:
    ComPtr () = default;
    ComPtr (const ComPtr &) = delete;
    ComPtr &operator= (const ComPtr &) = delete;
    ~ComPtr () { this->reset (); }

    Interface *get () const { return this->p_; }
    Interface *operator-> () const { return this->p_; }

    /// The out-parameter for a call that hands over a new reference.
    void **put ()
    {
      this->reset ();
      return reinterpret_cast<void **> (&this->p_);
    }

  private:
    void reset ()
    {
      if (this->p_ != nullptr)
        {
          this->p_->Release ();
          this->p_ = nullptr;
        }
    }

    Interface *p_ = nullptr;
  };

  /// Owns one BSTR; reset() frees it now, even a null one, as the platform allows.
  class Bstr
  {
  public:
    explicit Bstr (BSTR s) : s_ (s) {}
    Bstr (const Bstr &) = delete;
    Bstr &operator= (const Bstr &) = delete;
    ~Bstr ()
    {
      if (this->s_ != nullptr)
        SysFreeString (this->s_);
    }

    BSTR get () const { return this->s_; }

    void reset ()
    {
      SysFreeString (this->s_);
      this->s_ = nullptr;
    }

  private:
    BSTR s_;
  };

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
    BSTR s = SysAllocStringLen (nullptr, static_cast<UINT> (n - 1));
    if (s == nullptr)
      return nullptr;
    if (MultiByteToWideChar (CP_THREAD_ACP, 0, text, -1, s, n) != n)
      {
        SysFreeString (s);
        return nullptr;
      }
    return s;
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
  HRESULT rc = CoCreateInstance (CLSID_AlertLog, nullptr, CLSCTX_ALL, IID_IUnknown, server.put ());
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
  rc = server->QueryInterface (IID_IAlertLog, log.put ());
  if (rc != S_OK || log.get () == nullptr)
    {
      ACE_DEBUG ((LM_DEBUG,
                  ACE_TEXT ("(%t)[%D] [%M] %I QueryInterface failed rc=%x\n"),
                  static_cast<unsigned int> (rc)));
      return 0;
    }

  // Converted in the order the call takes them, freed in the same order.
  Bstr texts[] = {
    Bstr (ansiToBstr (alert->thirdText.c_str ())),
    Bstr (ansiToBstr (alert->textList.empty () ? "" : alert->textList.front ().c_str ())),
    Bstr (ansiToBstr (alert->secondText.c_str ())),
    Bstr (ansiToBstr (alert->firstText.c_str ())),
  };
  rc = log->LogAlert (alert->shortValue, alert->longValue,
                      texts[0].get (), texts[1].get (), texts[2].get (), texts[3].get ());
  for (Bstr &text : texts)
    text.reset ();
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
