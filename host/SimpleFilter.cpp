/*
 * Chooses messages by type against a fixed-capacity list that only grows. Lookups take no lock and
 * rely on the atomic size; additions are serialized by a mutex. A process-wide default list, under
 * its own lock, can be copied into a filter.
 */
#include "SimpleFilter.h"
#include "TOLM_AlertIndication.h"
#include <algorithm>

namespace
{
  std::mutex defaults_lock;
  std::vector<unsigned int> default_types{ALERT_INDICATION_TYPE};
}

EventsFilter::~EventsFilter () = default;

SimpleFilter::SimpleFilter (unsigned int capacity)
  : capacity_ (capacity),
    types_ (new unsigned int[capacity]),
    size_ (0),
    defaultInitializations_ (0)
{
}

SimpleFilter::~SimpleFilter () = default;

bool
SimpleFilter::subscribes (unsigned int type) const
{
  // Slots below size_ are written before size_ is published and never change.
  const unsigned int n = this->size_.load (std::memory_order_acquire);
  return std::find (this->types_.get (), this->types_.get () + n, type) != this->types_.get () + n;
}

bool
SimpleFilter::toSubscribe (std::shared_ptr<ACE_Message_Block> message) const
{
  // The type is stored in the data block, so there must be one before msg_type() is asked.
  if (!message || message->data_block () == 0)
    return false;
  return this->subscribes (message->msg_type ());
}

bool
SimpleFilter::addEvent (unsigned int type)
{
  // Covers both search and append, so two threads cannot add the same type twice.
  std::lock_guard<std::mutex> guard (this->adding_);
  if (this->subscribes (type))
    return true;
  const unsigned int n = this->size_.load (std::memory_order_relaxed);
  // A full filter still returns true for a type it already holds.
  if (n == this->capacity_)
    return false;
  this->types_[n] = type;
  // Must follow the write to the slot, or a reader could search an unset one.
  this->size_.store (n + 1, std::memory_order_release);
  return true;
}

bool
SimpleFilter::defaultInitialization (std::shared_ptr<SimpleFilter> filter)
{
  if (!filter)
    return false;
  filter->defaultInitializations_.fetch_add (1, std::memory_order_relaxed);
  bool all = true;
  // addEvent() stands before &&, so the remaining types are still tried after one fails.
  for (unsigned int type : defaultEvents ())
    all = filter->addEvent (type) && all;
  return all;
}

void
SimpleFilter::defaultEvents (std::vector<unsigned int> types)
{
  std::lock_guard<std::mutex> guard (defaults_lock);
  default_types = std::move (types);
}

std::vector<unsigned int>
SimpleFilter::defaultEvents ()
{
  std::lock_guard<std::mutex> guard (defaults_lock);
  return default_types;
}

unsigned int
SimpleFilter::capacity () const
{
  return this->capacity_;
}

unsigned int
SimpleFilter::size () const
{
  return this->size_.load (std::memory_order_acquire);
}

unsigned int
SimpleFilter::defaultInitializations () const
{
  return this->defaultInitializations_.load (std::memory_order_relaxed);
}
