// A handler made by the module's factory and destroyed through the gobbler
// the factory handed out, as a host does.
#ifndef TESTS_MADEHANDLER_H
#define TESTS_MADEHANDLER_H

#include "COMEventHandler.h"

class MadeHandler
{
public:
  MadeHandler () : object_ (_make_COMEventHandler (&gobbler_)) {}
  MadeHandler (const MadeHandler &) = delete;
  MadeHandler &operator= (const MadeHandler &) = delete;
  ~MadeHandler () { this->gobble (); }

  ACE_Service_Object *object () const { return this->object_; }
  EventHandler &handler () const { return *dynamic_cast<EventHandler *> (this->object_); }
  ACE_Service_Object_Exterminator gobbler () const { return this->gobbler_; }

  /// Early, where a test needs the handler gone; once only.
  void
  gobble ()
  {
    if (this->object_ != nullptr)
      this->gobbler_ (this->object_);
    this->object_ = nullptr;
  }

private:
  ACE_Service_Object_Exterminator gobbler_ = nullptr;
  ACE_Service_Object *object_;
};

#endif /* TESTS_MADEHANDLER_H */
