// -*- C++ -*-
// Names of the host's services. Each library that includes this holds its own
// copies, built when it is loaded.
#ifndef TOLM_SERVICENAMES_H
#define TOLM_SERVICENAMES_H

#include "ace/SString.h"

const ACE_CString ALARM_MANAGER_SERVICE_NAME ("AlarmManager");
const ACE_CString EVENT_DISPATCHER_SERVICE_NAME ("EventDispatcher");
const ACE_CString COM_EVENT_HANDLER_SERVICE_NAME ("COMEventHandler");
const ACE_CString TRAP_RECEIVER_SERVICE_NAME ("TrapReceiver");

#endif /* TOLM_SERVICENAMES_H */
