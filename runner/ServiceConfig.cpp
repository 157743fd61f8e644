#include "ServiceConfig.h"

#include "EventHandler.h"
#include "ServiceNames.h"

#include "ace/DLL.h"
#include "ace/Dynamic_Service.h"
#include "ace/Service_Config.h"
#include "ace/Service_Repository.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>

namespace runner
{
  namespace
  {
    // The longest quoted text ACE's svc.conf reader takes (its buffer, 4096
    // bytes, less the quotes); a longer one is "Unable to find the end of the string".
    constexpr size_t ACE_QUOTED_MOST = 4094;

    /// False, after saying why, where @a config holds what ACE's configurator
    /// would fail on without a word or crash on: a module outside a stream
    /// (ACE then calls the service object as a module), or a quoted text
    /// longer than its reader takes.
    bool
    directivesAcceptable (const std::string &config)
    {
      static const std::regex module ("^\\s*(dynamic|static)\\s+(\\S+)\\s+Module\\s*\\*");
      std::ifstream in (config);
      bool acceptable = true;
      int depth = 0;  // inside a stream's { }
      unsigned int number = 0;
      for (std::string line; std::getline (in, line);)
        {
          ++number;
          const std::string where = "tolm-host: " + config + ":" + std::to_string (number) + ": ";
          std::smatch m;
          if (depth == 0 && std::regex_search (line, m, module))
            {
              std::cerr << where << m[2] << " is declared \"Module *\", which only a stream's { } holds; "
                        << "an event handler such as " << COM_EVENT_HANDLER_SERVICE_NAME.c_str ()
                        << " is a \"Service_Object *\"\n";
              acceptable = false;
            }
          for (size_t i = 0; i < line.size () && line[i] != '#'; ++i)
            if (line[i] == '"')
              {
                const size_t end = line.find ('"', i + 1);
                const size_t length = (end == std::string::npos ? line.size () : end) - i - 1;
                if (length > ACE_QUOTED_MOST)
                  {
                    std::cerr << where << "the quoted text is " << length << " characters long; ACE's service "
                              << "configurator takes at most " << ACE_QUOTED_MOST << "\n";
                    acceptable = false;
                  }
                if (end == std::string::npos)
                  break;
                i = end;
              }
            else if (line[i] == '{')
              ++depth;
            else if (line[i] == '}' && depth > 0)
              --depth;
        }
      return acceptable;
    }

    /// Why the dynamic directives of @a config that did not load failed: ACE
    /// says only how many did.
    void
    explainDirectives (const std::string &config)
    {
      static const std::regex dynamic (
        "^\\s*dynamic\\s+(\\S+)\\s+\\S+\\s*\\*\\s*([^:\\s]+):\\s*([A-Za-z_][A-Za-z0-9_]*)\\s*\\(");
      std::ifstream in (config);
      unsigned int number = 0;
      for (std::string line; std::getline (in, line);)
        {
          ++number;
          std::smatch m;
          if (!std::regex_search (line, m, dynamic)
              || ACE_Service_Repository::instance ()->find (m[1].str ().c_str ()) == 0)
            continue;
          const std::string where = config + ":" + std::to_string (number) + ": ";
          ACE_DLL library;
          if (library.open (m[2].str ().c_str ()) != 0)
            std::cerr << "tolm-host: " << where << "cannot load the library " << m[2] << ": "
                      << (library.error () != nullptr ? library.error () : "unknown reason") << "\n";
          else if (library.symbol (m[3].str ().c_str ()) == nullptr)
            std::cerr << "tolm-host: " << where << "the library " << m[2] << " has no factory " << m[3] << "\n";
          else
            std::cerr << "tolm-host: " << where << "the service " << m[1] << " refused its initialisation\n";
        }
    }
  }

  std::string
  unreadable (const std::string &path)
  {
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status (path, ec);
    if (ec)
      return ec.message ();
    if (std::filesystem::is_directory (st))
      return "is a folder, not a file";
    std::ifstream probe (path, std::ios::binary);
    if (!probe)
      return std::strerror (errno);
    return std::string ();
  }

  EventHandler *
  loadServices (const std::string &config, const std::string &service)
  {
    // ACE's own reader ends the process on a folder; look first.
    const std::string why = unreadable (config);
    if (!why.empty ())
      {
        std::cerr << "tolm-host: cannot read " << config << ": " << why << "\n";
        return nullptr;
      }
    if (!directivesAcceptable (config))
      return nullptr;
    const int errors = ACE_Service_Config::process_file (config.c_str ());
    if (errors != 0)
      {
        std::cerr << "tolm-host: " << config << ": "
                  << (errors < 0 ? "cannot be read" : std::to_string (errors) + " directive(s) failed") << "\n";
        if (errors > 0)
          explainDirectives (config);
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
    const ACE_Service_Type *type = nullptr;
    return ACE_Service_Repository::instance ()->find (name.c_str (), &type, false) == 0 && type != nullptr
           && type->active ();
  }
}
