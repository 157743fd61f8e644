// -*- C++ -*-
#ifndef TOLM_SIMPLEFILTER_H
#define TOLM_SIMPLEFILTER_H

#include "EventsFilter.h"
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

/// A filter that subscribes whole message types, up to a fixed number of them.
///
/// toSubscribe() takes no lock, so host threads can route through one filter
/// at once while another thread subscribes further types.
class TolmCommon_Export SimpleFilter : public EventsFilter
{
public:
  /// @a capacity: the most message types this filter will hold.
  explicit SimpleFilter (unsigned int capacity);
  virtual ~SimpleFilter ();

  /// True when the message's type is subscribed; false for an empty
  /// pointer or a message without a data block.
  bool toSubscribe (std::shared_ptr<ACE_Message_Block> message) const override;

  /// Subscribes @a type. True when it is subscribed afterwards (also when it
  /// already was); false when the filter is full.
  virtual bool addEvent (unsigned int type);

  /// Subscribes the host's default types (the alert indication unless the
  /// host said otherwise). False when @a filter is empty or cannot take them all.
  static bool defaultInitialization (std::shared_ptr<SimpleFilter> filter);

  /// The types defaultInitialization() subscribes from now on, for every filter.
  static void defaultEvents (std::vector<unsigned int> types);
  static std::vector<unsigned int> defaultEvents ();

  unsigned int capacity () const;
  unsigned int size () const;
  bool subscribes (unsigned int type) const;
  /// How often defaultInitialization() ran on this filter.
  unsigned int defaultInitializations () const;

private:
  const unsigned int capacity_;
  std::unique_ptr<unsigned int[]> types_;
  std::atomic<unsigned int> size_;
  std::atomic<unsigned int> defaultInitializations_;
  std::mutex adding_;
};

#endif /* TOLM_SIMPLEFILTER_H */
