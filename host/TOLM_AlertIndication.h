// -*- C++ -*-
#ifndef TOLM_ALERTINDICATION_H
#define TOLM_ALERTINDICATION_H

#include "TolmCommon_export.h"
#include "ace/Message_Block.h"
#include "ace/SString.h"
#include <cstdint>
#include <vector>

/// Message type of an alert indication.
const ACE_Message_Block::ACE_Message_Type ALERT_INDICATION_TYPE = ACE_Message_Block::MB_USER + 2;

/// One alert. It is the data block of the message that carries it.
class TolmCommon_Export TOLM_AlertIndication : public ACE_Data_Block
{
public:
  /// A record of type ALERT_INDICATION_TYPE with a byte buffer of @a size,
  /// allocated from @a allocator, which ACE also frees it through when the
  /// last message block lets go of it.
  explicit TOLM_AlertIndication (size_t size = 0, ACE_Allocator *allocator = 0);
  virtual ~TOLM_AlertIndication ();

  /// A record from ACE's default allocator, so that ACE_Message_Block::release() can free it.
  static TOLM_AlertIndication *create (size_t size = 0);

  std::uint16_t shortValue;
  std::int32_t longValue;
  ACE_CString firstText;
  ACE_CString secondText;
  ACE_CString thirdText;
  std::vector<ACE_CString> textList;
};

#endif /* TOLM_ALERTINDICATION_H */
