#include "TOLM_AlertIndication.h"
#include "ace/Malloc_Base.h"
#include <new>

TOLM_AlertIndication::TOLM_AlertIndication (size_t size, ACE_Allocator *allocator)
  : ACE_Data_Block (size, ALERT_INDICATION_TYPE, 0, 0, 0, 0, allocator),
    shortValue (0),
    longValue (0)
{
}

TOLM_AlertIndication::~TOLM_AlertIndication () = default;

TOLM_AlertIndication *
TOLM_AlertIndication::create (size_t size)
{
  // ACE frees a data block through its allocator, so it has to come from one.
  ACE_Allocator *allocator = ACE_Allocator::instance ();
  void *memory = allocator->malloc (sizeof (TOLM_AlertIndication));
  if (memory == 0)
    throw std::bad_alloc ();
  try
    {
      return new (memory) TOLM_AlertIndication (size, allocator);
    }
  catch (...)
    {
      allocator->free (memory);
      throw;
    }
}
