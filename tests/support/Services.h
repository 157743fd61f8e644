// Services that ACE's configurator loaded, as the host finds them.
#ifndef TESTS_SERVICES_H
#define TESTS_SERVICES_H

#include "EventHandler.h"
#include "ace/Service_Object.h"
#include "ace/Service_Repository.h"
#include "ace/Service_Types.h"

/// The event handler ACE knows by @a name, or null.
inline EventHandler *
findHandler (const char *name)
{
  const ACE_Service_Type *type = nullptr;
  if (ACE_Service_Repository::instance ()->find (name, &type) != 0 || type == nullptr)
    return nullptr;
  return dynamic_cast<EventHandler *> (static_cast<ACE_Service_Object *> (type->type ()->object ()));
}

#endif /* TESTS_SERVICES_H */
