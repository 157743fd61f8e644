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

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <vector>

namespace runner
{
  namespace
  {
    // The longest quoted text ACE's svc.conf reader takes (its buffer, 4096
    // bytes, less the quotes); a longer one is "Unable to find the end of the string".
    constexpr size_t ACE_QUOTED_MOST = 4094;

    /// One directive of an svc.conf: its first line's number and its text (a
    /// stream's { } included), comments left out.
    struct Directive
    {
      unsigned int line;
      std::string text;
    };

    /// Where @a line's comment starts (a '#' outside quotes), or its end.
    size_t
    commentAt (const std::string &line)
    {
      char quote = 0;
      for (size_t i = 0; i < line.size (); ++i)
        if (quote != 0)
          quote = line[i] == quote ? 0 : quote;
        else if (line[i] == '"' || line[i] == '\'')
          quote = line[i];
        else if (line[i] == '#')
          return i;
      return line.size ();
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
      static const std::regex module ("^\\s*(dynamic|static)\\s+(\\S+)\\s+Module\\s*\\*");
      bool ok = true;
      const std::string where = "tolm-host: " + config + ":" + std::to_string (d.line) + ": ";
      std::smatch m;
      const std::string first = firstLine (d);
      if (std::regex_search (first, m, module))
        {
          std::cerr << where << m[2] << " is declared \"Module *\", which only a stream's { } holds; "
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
        static const std::regex reader ("\\[error [0-9]+\\] on line [0-9]+: ([^\\n]*)");
        const std::string text = ACE_TEXT_ALWAYS_CHAR (record.msg_data ());
        std::smatch m;
        if (std::regex_search (text, m, reader) && this->reader.empty ())
          this->reader = m[1].str ();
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

    /// Why @a d failed: ACE says only that it did. @a wasLoaded, @a wasActive:
    /// the service it names, as it was before the directive.
    std::string
    whyFailed (const Directive &d, bool wasLoaded, bool wasActive)
    {
      static const std::regex dynamic (
        "^\\s*dynamic\\s+(\\S+)\\s+\\S+\\s*\\*\\s*([^:\\s]+):\\s*([A-Za-z_][A-Za-z0-9_]*)\\s*\\(");
      static const std::regex named ("^\\s*(static|suspend|resume|remove)\\s+([^\\s\"']+)");
      const std::string first = firstLine (d);
      std::smatch m;
      if (std::regex_search (first, m, dynamic))
        {
          ACE_DLL library;
          if (library.open (m[2].str ().c_str ()) != 0)
            return "cannot load the library " + m[2].str () + ": "
                   + (library.error () != nullptr ? ACE_TEXT_ALWAYS_CHAR (library.error ()) : "unknown reason");
          if (library.symbol (m[3].str ().c_str ()) == nullptr)
            return "the library " + m[2].str () + " has no factory " + m[3].str ();
          return "the service " + m[1].str () + " refused its initialisation";
        }
      if (!std::regex_search (first, m, named))
        return "ACE's service configurator refused \"" + first + "\"";
      const std::string verb = m[1], name = m[2];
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
          for (char c : code)
            depth += c == '{' ? 1 : c == '}' && depth > 0 ? -1 : 0;
        }
      return directives;
    }

    /// The text of @a config, read once (it may be a FIFO); false, having
    /// said why, when it cannot be read.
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
              std::ostringstream s;
              s << in.rdbuf ();
              if (in.bad ())
                why = std::strerror (errno);
              text = s.str ();
            }
        }
      if (!why.empty ())
        std::cerr << "tolm-host: cannot read " << config << ": " << why << "\n";
      return why.empty ();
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
        static const std::regex subject ("^\\s*\\S+\\s+([^\\s\"']+)");
        std::smatch m;
        const std::string first = firstLine (d);
        const ACE_Service_Type *before = std::regex_search (first, m, subject) ? loaded (m[1].str ()) : nullptr;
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
