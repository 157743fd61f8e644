// An alert log server for tests: records every LogAlert and misbehaves on request.
#ifndef TESTS_RECORDINGSERVER_H
#define TESTS_RECORDINGSERVER_H

#include "ComObjects.h"
#include "Platform.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

/// How the server answers.
struct Behaviour
{
  HRESULT create = S_OK;      ///< what CreateInstance returns
  bool createNull = false;    ///< ... with no object
  bool offersAlertLog = true; ///< QueryInterface(IID_IAlertLog) gives E_NOINTERFACE when false
  bool queryNull = false;     ///< ... gives S_OK with no pointer
  bool queryFalse = false;    ///< ... gives S_FALSE with a pointer
  HRESULT logResult = S_OK;   ///< what LogAlert returns
  std::function<void ()> duringCall; ///< run inside LogAlert (may throw)
};

/// One LogAlert; a text is empty (no value) where the BSTR was null.
struct Call
{
  LONG shortValue;
  LONG longValue;
  std::optional<std::u16string> thirdText, listText, secondText, firstText;
  platform::ApartmentState apartment;  ///< the caller's, inside the call
};

class RecordingServer
{
public:
  Behaviour behaviour;

  std::vector<Call> calls () const;
  void forget ();  ///< drops the calls recorded so far
  int created () const { return this->created_.load (); } ///< instances made so far
  int live () const { return this->live_.load (); }       ///< instances not yet released
  /// The caller's apartment when the last instance ended (its last release).
  platform::ApartmentState lastEnd () const;

  IClassFactory *factory ();

  // Used by the objects.
  void record (Call call);
  void born () { ++this->created_; ++this->live_; }
  void died ();

private:
  class Factory;
  mutable std::mutex lock_;
  std::vector<Call> calls_;
  std::atomic<int> created_{ 0 };
  std::atomic<int> live_{ 0 };
  platform::ApartmentState lastEnd_{ platform::Apartment::None, 0 };
  std::shared_ptr<IClassFactory> factory_;
};

/// Registers a class object from the calling thread, in its apartment, until
/// the end of its scope.
class ThreadClassRegistration
{
public:
  ThreadClassRegistration (REFCLSID clsid, IUnknown *object)
    : result_ (CoRegisterClassObject (clsid, object, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &this->cookie_))
  {
  }
  ThreadClassRegistration (const ThreadClassRegistration &) = delete;
  ThreadClassRegistration &operator= (const ThreadClassRegistration &) = delete;
  ~ThreadClassRegistration ()
  {
    if (SUCCEEDED (this->result_))
      CoRevokeClassObject (this->cookie_);
  }
  HRESULT result () const { return this->result_; }

private:
  DWORD cookie_ = 0;
  HRESULT result_;
};

/// Registers a class object for CLSID_AlertLog from a thread of its own that
/// stays in the MTA, so that MTA callers find it on Windows as in the stand-in.
class ClassRegistration
{
public:
  ClassRegistration (REFCLSID clsid, IUnknown *object);
  ~ClassRegistration ();
  HRESULT result () const { return this->result_; }

private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool registered_ = false;
  bool stop_ = false;
  HRESULT result_ = E_FAIL;
  std::thread thread_;
};

std::u16string u16 (BSTR s);

#endif /* TESTS_RECORDINGSERVER_H */
