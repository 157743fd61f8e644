// Messages from JSON lines, as the host runner reads them.
#ifndef RUNNER_MESSAGEREADER_H
#define RUNNER_MESSAGEREADER_H

#include "ace/Message_Block.h"
#include <memory>
#include <string>

namespace runner
{
  /// One line: an alert by its six fields,
  ///   {"shortValue":1,"longValue":-2,"firstText":"..","secondText":"..","thirdText":"..","textList":[".."]}
  /// (optionally with "type":514), or any other message by its type alone: {"type":513}.
  /// Texts are turned from UTF-8 into the calling thread's ANSI code page, as
  /// the host keeps them: a character the code page lacks becomes '?', and
  /// each text that lost one adds 1 to @a lossy. Returns the message, or null
  /// with @a error saying what is wrong. A blank line gives null and no error.
  std::shared_ptr<ACE_Message_Block> parseMessage (const std::string &line, std::string &error, unsigned &lossy);
}

#endif /* RUNNER_MESSAGEREADER_H */
