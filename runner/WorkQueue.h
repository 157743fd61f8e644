// -*- C++ -*-
// The input's lines on their way from the reader to the host threads, in
// batches, bounded so that memory stays flat whatever the input.
#ifndef RUNNER_WORKQUEUE_H
#define RUNNER_WORKQUEUE_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace runner
{
  /// Lines in input order, numbered from @c first; the host threads parse them,
  /// so that reading is all the reader does.
  struct Batch
  {
    unsigned long long first = 0;
    std::vector<std::string> lines;
    size_t bytes = 0;
  };

  // A batch ends at this many lines or bytes, whichever comes first.
  constexpr size_t BATCH_LINES = 256;
  constexpr size_t BATCH_BYTES = 1u << 20;

  /// Batches from the reader to the host threads; bounded in batches and in
  /// bytes, so that memory stays flat whatever the input's size and line lengths.
  class Queue
  {
  public:
    Queue (size_t batches, size_t bytes) : batches_most_ (batches), bytes_most_ (bytes) {}

    void
    push (Batch batch)
    {
      std::unique_lock<std::mutex> guard (this->lock_);
      // An empty queue takes any batch, so that a line longer than the bound still goes.
      this->notFull_.wait (guard, [this, &batch] {
        return this->batches_.empty ()
          || (this->batches_.size () < this->batches_most_ && this->bytes_ + batch.bytes <= this->bytes_most_);
      });
      this->bytes_ += batch.bytes;
      this->batches_.push_back (std::move (batch));
      this->notEmpty_.notify_one ();
    }

    /// False once the queue is closed and empty.
    bool
    pop (Batch &batch)
    {
      std::unique_lock<std::mutex> guard (this->lock_);
      this->notEmpty_.wait (guard, [this] { return this->closed_ || !this->batches_.empty (); });
      if (this->batches_.empty ())
        return false;
      batch = std::move (this->batches_.front ());
      this->batches_.pop_front ();
      this->bytes_ -= batch.bytes;
      this->notFull_.notify_one ();
      return true;
    }

    void
    close ()
    {
      std::lock_guard<std::mutex> guard (this->lock_);
      this->closed_ = true;
      this->notEmpty_.notify_all ();
    }

  private:
    const size_t batches_most_, bytes_most_;
    std::mutex lock_;
    std::condition_variable notEmpty_, notFull_;
    std::deque<Batch> batches_;
    size_t bytes_ = 0;
    bool closed_ = false;
  };
}

#endif /* RUNNER_WORKQUEUE_H */
