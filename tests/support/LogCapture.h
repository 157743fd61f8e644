// Captures what ACE logs on the calling thread, instead of printing it.
#ifndef TESTS_LOGCAPTURE_H
#define TESTS_LOGCAPTURE_H

#include "ace/Log_Msg.h"
#include "ace/Log_Msg_Callback.h"
#include "ace/Log_Priority.h"
#include "ace/Log_Record.h"
#include <string>
#include <vector>

// Collects a thread's ACE log records in a vector for as long as a LogCapture lives, by taking the
// place of the logger's callback and putting the old one back at the end.
struct LogLine
{
  ACE_Log_Priority priority;
  std::string text;
};

class LogCapture : public ACE_Log_Msg_Callback
{
public:
  LogCapture ()
    : log_ (ACE_LOG_MSG),
      old_callback_ (log_->msg_callback (this)),
      old_flags_ (log_->flags ())
  {
    this->log_->clr_flags (ACE_Log_Msg::STDERR | ACE_Log_Msg::OSTREAM | ACE_Log_Msg::SYSLOG);
    this->log_->set_flags (ACE_Log_Msg::MSG_CALLBACK);
  }

  ~LogCapture () override
  {
    this->log_->msg_callback (this->old_callback_);
    // set_flags adds bits and clears none, so MSG_CALLBACK goes first; had it been set before the
    // capture, old_flags_ brings it back.
    this->log_->clr_flags (ACE_Log_Msg::MSG_CALLBACK);
    this->log_->set_flags (this->old_flags_);
  }

  void
  log (ACE_Log_Record &record) override
  {
    this->lines.push_back ({ static_cast<ACE_Log_Priority> (record.type ()), record.msg_data () });
  }

  std::vector<LogLine> lines;

private:
  ACE_Log_Msg *log_;
  ACE_Log_Msg_Callback *old_callback_;
  unsigned long old_flags_;
};

#endif /* TESTS_LOGCAPTURE_H */
