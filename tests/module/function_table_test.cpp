// The handler's function tables as hosts call through them: read from the
// built module, so that a change in the host's headers that moves a slot fails.
#include "COMEventHandler.h"  // the host's headers, as the module was built with them

#include "MadeHandler.h"
#include "Platform.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace
{
  // Under the Itanium C++ ABI (GCC and Clang, MinGW included) a pointer to a
  // virtual member function holds 1 + the byte offset of its slot.
  template <typename Member>
  std::ptrdiff_t
  slot (Member member)
  {
    struct { std::uintptr_t ptr; std::ptrdiff_t adj; } raw;
    static_assert (sizeof (Member) == sizeof (raw), "not an Itanium member function pointer");
    std::memcpy (&raw, &member, sizeof raw);
    EXPECT_EQ (1u, raw.ptr & 1u) << "not a virtual function";
    return static_cast<std::ptrdiff_t> ((raw.ptr - 1) / sizeof (void *));
  }

  typedef ACE_Task<ACE_MT_SYNCH> Task;

  /// The primary table's entries as a handler made by the module holds them.
  void *const *
  primaryTable (const MadeHandler &made)
  {
    // The primary bases all start at the object's address, and so does its pointer to the table.
    void *const *table;
    std::memcpy (&table, static_cast<const void *> (dynamic_cast<COMEventHandler *> (made.object ())), sizeof table);
    return table;
  }

  void *
  moduleFunction (const char *mangled)
  {
    return platform::symbol (platform::loaded ("COMEventHandler"), mangled);
  }
}

TEST (FunctionTable, HandlerOperationsFollowTheTaskAndPrecedeTheSharedObjectSlots)
{
  const std::ptrdiff_t flush = slot (&Task::flush);
  EXPECT_EQ (flush - 1, slot (static_cast<Task *(Task::*) ()> (&Task::next)));
  EXPECT_EQ (flush + 1, slot (&EventHandler::name));
  EXPECT_EQ (flush + 2, slot (&EventHandler::handle_event));
  EXPECT_EQ (flush + 3, slot (&EventHandler::getFilter));
  // The slots the ABI adds for the overrides of ACE_Shared_Object's functions.
  EXPECT_EQ (flush + 4, slot (&TolmSubService::fini));
  EXPECT_EQ (flush + 5, slot (&EventHandler::init));
}

TEST (FunctionTable, SharedObjectPartKeepsAcesOrder)
{
  // Two destructor entries (complete, deleting), then init, fini, info.
  EXPECT_EQ (2, slot (&ACE_Shared_Object::init));
  EXPECT_EQ (3, slot (&ACE_Shared_Object::fini));
  EXPECT_EQ (4, slot (&ACE_Shared_Object::info));
}

TEST (FunctionTable, TheModulesTableHoldsItsOperationsInThoseSlots)
{
  const MadeHandler made;
  void *const *table = primaryTable (made);
  void *exported = platform::symbol (platform::loaded ("COMEventHandler"), "_ZTV15COMEventHandler");
  ASSERT_NE (exported, nullptr) << "the module exports no function table for its class";
  ASSERT_EQ (static_cast<void *const *> (exported) + 2, table);  // past the offset to top and the type
  const std::ptrdiff_t flush = slot (&Task::flush);
  EXPECT_EQ (table[flush + 1], moduleFunction ("_ZN15COMEventHandler4nameEv"));
  EXPECT_EQ (table[flush + 2], moduleFunction ("_ZN15COMEventHandler12handle_eventESt10shared_ptrI17ACE_Message_BlockE"));
  EXPECT_EQ (table[flush + 3], moduleFunction ("_ZN15COMEventHandler9getFilterEv"));
  EXPECT_EQ (table[flush + 5], moduleFunction ("_ZN15COMEventHandler4initEiPPc"));
}
