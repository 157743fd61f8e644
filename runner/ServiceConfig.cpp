#include "ServiceConfig.h"

#include "EventHandler.h"
#include "ServiceNames.h"

#include "ace/DLL.h"
#include "ace/Dynamic_Service.h"
#include "ace/Log_Msg.h"
#include "ace/Log_Msg_Callback.h"
#include "ace/Log_Record.h"
#include "ace/Service_Config.h"
#include "ace/Service_Repository.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

namespace runner
{
  namespace
  {
    // The longest quoted text ACE's svc.conf reader takes (its buffer, 4096
    // bytes, less the quotes); a longer one is "Unable to find the end of the string".
    constexpr size_t ACE_QUOTED_MOST = 4094;
    // Far beyond any service configuration; a bound for an endless file (/dev/zero).
    constexpr size_t CONFIG_MOST = size_t (16) << 20;

    /// One directive of an svc.conf: its first line's number and its text (a
    /// stream's { } included), comments left out.
    struct Directive
    {
      unsigned int line;
      std::string text;
    };

    /// Where the first character of @a line outside quotes for which @a stop
    /// holds is, or its end: a quoted text's '#' and braces are text.
    template <class Stop>
    size_t
    outsideQuotes (const std::string &line, Stop stop)
    {
      char quote = 0;
      for (size_t i = 0; i < line.size (); ++i)
        if (quote != 0)
          quote = line[i] == quote ? 0 : quote;
        else if (line[i] == '"' || line[i] == '\'')
          quote = line[i];
        else if (stop (line[i]))
          return i;
      return line.size ();
    }

    /// Where @a line's comment starts (a '#' outside quotes), or its end.
    size_t
    commentAt (const std::string &line)
    {
      return outsideQuotes (line, [] (char c) { return c == '#'; });
    }

    bool
    blank (char c)
    {
      return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
    }

    /// The words of @a line from its start, split at blanks and, where
    /// @a quotesEnd, at quotes too; @a most at most. A loop, not a regex:
    /// std::regex recurses once a character, and a long word overflowed the stack.
    std::vector<std::string>
    wordsOf (const std::string &line, size_t most, bool quotesEnd = false)
    {
      std::vector<std::string> words;
      size_t i = 0;
      while (words.size () < most)
        {
          while (i < line.size () && blank (line[i]))
            ++i;
          const size_t from = i;
          while (i < line.size () && !blank (line[i]) && !(quotesEnd && (line[i] == '"' || line[i] == '\'')))
            ++i;
          if (i == from)
            break;
          words.push_back (line.substr (from, i - from));
        }
      return words;
    }

    std::string
    trimmed (const std::string &s)
    {
      const size_t first = s.find_first_not_of (" \t\r");
      return first == std::string::npos ? std::string () : s.substr (first, s.find_last_not_of (" \t\r") - first + 1);
    }

    /// The first line of @a d, for messages.
    std::string
    firstLine (const Directive &d)
    {
      return trimmed (d.text.substr (0, d.text.find ('\n')));
    }

    /// False, after saying why, where @a d holds what ACE's configurator would
    /// fail on without a word or crash on: a module outside a stream (ACE then
    /// calls the service object as a module), or a quoted text longer than
    /// its reader takes.
    bool
    acceptable (const std::string &config, const Directive &d)
    {
      bool ok = true;
      const std::string where = "tolm-host: " + config + ":" + std::to_string (d.line) + ": ";
      const std::vector<std::string> w = wordsOf (firstLine (d), 4);
      const bool module = w.size () >= 3 && (w[0] == "dynamic" || w[0] == "static")
                          && (w[2] == "Module*" || (w[2] == "Module" && w.size () == 4 && w[3][0] == '*'));
      if (module)
        {
          std::cerr << where << w[1] << " is declared \"Module *\", which only a stream's { } holds; "
                    << "an event handler such as " << COM_EVENT_HANDLER_SERVICE_NAME.c_str ()
                    << " is a \"Service_Object *\"\n";
          ok = false;
        }
      std::istringstream lines (d.text);
      unsigned int number = d.line;
      for (std::string line; std::getline (lines, line); ++number)
        for (size_t i = line.find ('"'); i != std::string::npos; i = line.find ('"', i + 1))
          {
            const size_t end = line.find ('"', i + 1);
            const size_t length = (end == std::string::npos ? line.size () : end) - i - 1;
            if (length > ACE_QUOTED_MOST)
              {
                std::cerr << "tolm-host: " << config << ":" << number << ": the quoted text is " << length
                          << " characters long; ACE's service configurator takes at most " << ACE_QUOTED_MOST << "\n";
                ok = false;
              }
            if (end == std::string::npos)
              break;
            i = end;
          }
      return ok;
    }

    bool
    digitsAt (const std::string &text, size_t &i)
    {
      const size_t from = i;
      while (i < text.size () && text[i] >= '0' && text[i] <= '9')
        ++i;
      return i > from;
    }

    /// What ACE's reader said in @a text ("[error N] on line N: what"), or empty.
    std::string
    readerComplaint (const std::string &text)
    {
      for (size_t at = text.find ("[error "); at != std::string::npos; at = text.find ("[error ", at + 1))
        {
          size_t i = at + 7;
          if (!digitsAt (text, i) || text.compare (i, 10, "] on line ") != 0)
            continue;
          i += 10;
          if (!digitsAt (text, i) || text.compare (i, 2, ": ") != 0)
            continue;
          i += 2;
          return text.substr (i, text.find ('\n', i) - i);
        }
      return std::string ();
    }

    /// What ACE logs as errors while it takes one directive: its reader's
    /// complaints ("[error N] on line N: syntax error") come only this way,
    /// the count it returns leaves them out.
    class ErrorsSaid : public ACE_Log_Msg_Callback
    {
    public:
      ErrorsSaid () : before_ (ACE_LOG_MSG->msg_callback (this)) {}
      ErrorsSaid (const ErrorsSaid &) = delete;
      ErrorsSaid &operator= (const ErrorsSaid &) = delete;
      ~ErrorsSaid () override { ACE_LOG_MSG->msg_callback (this->before_); }

      void
      log (ACE_Log_Record &record) override
      {
        const std::string text = ACE_TEXT_ALWAYS_CHAR (record.msg_data ());
        const std::string said = readerComplaint (text);
        if (!said.empty () && this->reader.empty ())
          this->reader = said;
      }

      std::string reader;  ///< what ACE's reader said of the first fault, if anything

    private:
      ACE_Log_Msg_Callback *const before_;
    };

    const ACE_Service_Type *
    loaded (const std::string &name)
    {
      const ACE_Service_Type *type = nullptr;
      return ACE_Service_Repository::instance ()->find (name.c_str (), &type, false) == 0 ? type : nullptr;
    }

    /// The library and factory of a dynamic directive's @a line
    /// ("dynamic NAME TYPE * LIBRARY:FACTORY (...)"); false if it has none.
    bool
    dynamicFactory (const std::string &line, std::string &library, std::string &factory)
    {
      const size_t star = line.find ('*');
      if (star == std::string::npos)
        return false;
      size_t i = star + 1;
      while (i < line.size () && blank (line[i]))
        ++i;
      const size_t colon = line.find (':', i);
      if (colon == std::string::npos || colon == i)
        return false;
      library = line.substr (i, colon - i);
      for (char c : library)
        if (blank (c))
          return false;
      i = colon + 1;
      while (i < line.size () && blank (line[i]))
        ++i;
      const size_t from = i;
      const auto identifier = [] (char c, bool first) {
        return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (!first && c >= '0' && c <= '9');
      };
      while (i < line.size () && identifier (line[i], i == from))
        ++i;
      factory = line.substr (from, i - from);
      while (i < line.size () && blank (line[i]))
        ++i;
      return !factory.empty () && i < line.size () && line[i] == '(';
    }

    /// Why @a d failed: ACE says only that it did. @a wasLoaded, @a wasActive:
    /// the service it names, as it was before the directive.
    std::string
    whyFailed (const Directive &d, bool wasLoaded, bool wasActive)
    {
      const std::string first = firstLine (d);
      const std::vector<std::string> w = wordsOf (first, 2, true);
      if (w.size () == 2 && w[0] == "dynamic")
        {
          std::string library, factory;
          if (!dynamicFactory (first, library, factory))
            return "ACE's service configurator refused \"" + first + "\"";
          ACE_DLL dll;
          if (dll.open (library.c_str ()) != 0)
            return "cannot load the library " + library + ": "
                   + (dll.error () != nullptr ? ACE_TEXT_ALWAYS_CHAR (dll.error ()) : "unknown reason");
          if (dll.symbol (factory.c_str ()) == nullptr)
            return "the library " + library + " has no factory " + factory;
          return "the service " + w[1] + " refused its initialisation";
        }
      if (w.size () < 2 || (w[0] != "static" && w[0] != "suspend" && w[0] != "resume" && w[0] != "remove"))
        return "ACE's service configurator refused \"" + first + "\"";
      const std::string &verb = w[0], &name = w[1];
      if (verb == "static")
        return !wasLoaded ? "no static service " + name + " is registered in this program"
                                 : "the service " + name + ", loaded already, refused to be initialised again";
      if (!wasLoaded)
        return "cannot " + verb + " " + name + ": no service of that name is loaded";
      if (verb == "suspend" && !wasActive)
        return "cannot suspend " + name + ": it is suspended already";
      if (verb == "resume" && wasActive)
        return "cannot resume " + name + ": it is not suspended";
      return "the service " + name + " refused to " + verb;
    }

    /// The directives of an svc.conf's @a text, in order.
    std::vector<Directive>
    directivesOf (const std::string &text)
    {
      std::vector<Directive> directives;
      std::istringstream lines (text);
      int depth = 0;  // inside a stream's { }
      unsigned int number = 0;
      for (std::string line; std::getline (lines, line);)
        {
          ++number;
          const std::string code = trimmed (line.substr (0, commentAt (line)));
          if (code.empty ())
            continue;
          // A stream's { } belongs to the directive before it.
          if (directives.empty () || (depth == 0 && code[0] != '{'))
            directives.push_back ({ number, std::string () });
          directives.back ().text += code + "\n";
          outsideQuotes (code, [&depth] (char c) {
            depth += c == '{' ? 1 : c == '}' && depth > 0 ? -1 : 0;
            return false;
          });
        }
      return directives;
    }

    /// The text of @a config, read once (it may be a FIFO) and no further
    /// than CONFIG_MOST (it may be endless); false, having said why, when
    /// it cannot be read or holds a NUL, where ACE's reader would end it.
    bool
    readConfig (const std::string &config, std::string &text)
    {
      // ACE's own reader ends the process on a folder; look first.
      std::string why = unopenable (config);
      if (why.empty ())
        {
          std::ifstream in (config, std::ios::binary);
          if (!in)
            why = std::strerror (errno);
          else
            {
              std::vector<char> chunk (1u << 16);
              while (why.empty () && in.read (chunk.data (), static_cast<std::streamsize> (chunk.size ())).gcount () > 0)
                if (text.size () + static_cast<size_t> (in.gcount ()) > CONFIG_MOST)
                  why = "it is longer than " + std::to_string (CONFIG_MOST >> 20) + " MiB; no service configuration is";
                else
                  text.append (chunk.data (), static_cast<size_t> (in.gcount ()));
              if (why.empty () && in.bad ())
                why = std::strerror (errno);
            }
        }
      if (!why.empty ())
        {
          std::cerr << "tolm-host: cannot read " << config << ": " << why << "\n";
          return false;
        }
      const size_t nul = text.find ('\0');
      if (nul != std::string::npos)
        {
          const auto line = 1 + std::count (text.begin (), text.begin () + static_cast<std::ptrdiff_t> (nul), '\n');
          std::cerr << "tolm-host: " << config << ":" << line
                    << ": a NUL byte, where ACE's service configurator would take the file to end\n";
          return false;
        }
      return true;
    }
  }

  std::string
  unopenable (const std::string &path)
  {
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status (path, ec);
    if (ec)
      return ec.message ();
    if (std::filesystem::is_directory (st))
      return "is a folder, not a file";
    return std::string ();
  }

  EventHandler *
  loadServices (const std::string &config, const std::string &service)
  {
    std::string text;
    if (!readConfig (config, text))
      return nullptr;
    const std::vector<Directive> directives = directivesOf (text);
    bool ok = true;
    for (const Directive &d : directives)
      ok = acceptable (config, d) && ok;
    if (!ok)
      return nullptr;
    for (const Directive &d : directives)
      {
        const std::string first = firstLine (d);
        const std::vector<std::string> w = wordsOf (first, 2, true);
        const ACE_Service_Type *before = w.size () == 2 ? loaded (w[1]) : nullptr;
        const bool wasLoaded = before != nullptr, wasActive = wasLoaded && before->active ();
        ErrorsSaid said;
        const int errors = ACE_Service_Config::process_directive (d.text.c_str ());
        if (errors == 0 && said.reader.empty ())
          continue;
        std::cerr << "tolm-host: " << config << ":" << d.line << ": "
                  << (said.reader.empty () ? whyFailed (d, wasLoaded, wasActive)
                                           : "ACE's service configurator cannot read \"" + first + "\": " + said.reader)
                  << "\n";
        return nullptr;
      }
    EventHandler *handler = ACE_Dynamic_Service<EventHandler>::instance (service.c_str ());
    if (handler == nullptr)
      std::cerr << "tolm-host: " << config << " loads no event handler \"" << service << "\"\n";
    return handler;
  }

  bool
  active (const std::string &name)
  {
    const ACE_Service_Type *type = loaded (name);
    return type != nullptr && type->active ();
  }
}
