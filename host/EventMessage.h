// -*- C++ -*-
#ifndef TOLM_EVENTMESSAGE_H
#define TOLM_EVENTMESSAGE_H

#include "TolmCommon_export.h"
#include "ace/Message_Block.h"
#include <memory>

/// Wraps @a block in a message block and hands it out the way the host routes
/// messages: as a shared pointer whose last owner releases the block (and
/// with it the data block). Takes @a block over; null when it is null.
TolmCommon_Export std::shared_ptr<ACE_Message_Block> makeEventMessage (ACE_Data_Block *block);

/// A message of @a type that carries nothing but its type.
TolmCommon_Export std::shared_ptr<ACE_Message_Block> makeEventMessage (ACE_Message_Block::ACE_Message_Type type);

#endif /* TOLM_EVENTMESSAGE_H */
