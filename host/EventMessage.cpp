/*
 * Builds message blocks owned by shared pointers whose deleter calls release(), as ACE's
 * reference-counted blocks require, instead of delete.
 */
#include "EventMessage.h"

namespace
{
  struct Release
  {
    void operator() (ACE_Message_Block *block) const { block->release (); }
  };
}

std::shared_ptr<ACE_Message_Block>
makeEventMessage (ACE_Data_Block *block)
{
  if (block == 0)
    return std::shared_ptr<ACE_Message_Block> ();
  ACE_Message_Block *message = 0;
  try
    {
      message = new ACE_Message_Block (block);
    }
  catch (...)
    {
      // The caller has already given the block up, so it must be released here.
      block->release ();
      throw;
    }
  return std::shared_ptr<ACE_Message_Block> (message, Release ());
}

std::shared_ptr<ACE_Message_Block>
makeEventMessage (ACE_Message_Block::ACE_Message_Type type)
{
  return std::shared_ptr<ACE_Message_Block> (new ACE_Message_Block (0, type), Release ());
}
