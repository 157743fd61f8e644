/*
 * Turns the command line into an Options and holds the help text. An Options starts out with its
 * defaults and parseOptions() overwrites them option by option, so the last of a repeated option
 * wins; the input argument is taken once the options are read. There are three outcomes: true,
 * false with a message, and false with an empty error, which asks for the usage alone. After
 * false, the Options may already hold some of the new values.
 */
#include "Options.h"

#include "ServiceNames.h"
#include "Summary.h"

#include "ace/Get_Opt.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

namespace runner
{
  // Repeats by hand the defaults set in Options and the JSON form parseMessage() reads, so a
  // change to either has to be made here too.
  std::string
  usage ()
  {
    return "usage: tolm-host [-f svc.conf] [-s service] [-t threads] [-A none|mta|sta] [-a] [-q] [input.jsonl | -]\n"
    "       tolm-host --help | --version\n"
    "  -f FILE     service configuration to load (default: svc.conf)\n"
    "  -s NAME     the event handler to route to (default: COMEventHandler)\n"
    "  -t N        host threads calling the handler (default: the number of cores)\n"
    "  -A KIND     the COM apartment each host thread is in: none (default), mta or sta\n"
    "  -a          route every message, also those the handler's filter does not subscribe\n"
    "  -q          no progress display\n"
    "Input: one message a line, from the file or standard input:\n"
    "  {\"shortValue\":1,\"longValue\":-2,\"firstText\":\"a\",\"secondText\":\"b\",\"thirdText\":\"c\",\"textList\":[\"d\"]}\n"
    "  {\"type\":513}\n"
    "Environment:\n"
    "  ALERTLOG_FILE        the alert log the server appends to (default: alertlog.jsonl)\n"
    "  ALERTLOG_SYNC        1: each alert on disk before LogAlert returns\n"
    "  COMSTANDIN_REGISTRY  the COM stand-in's registry (Linux; default: the package's etc/comstandin.reg)\n"
    "  COMSTANDIN_ACP       the host threads' ANSI code page (Linux; 65001 is UTF-8)\n"
    + statusUsage (98);
  }

  // hardware_concurrency() may give 0 when the number is unknown; max() turns that into 1 thread.
  Options::Options ()
    : service (COM_EVENT_HANDLER_SERVICE_NAME.c_str ()), threads (std::max (1u, std::thread::hardware_concurrency ()))
  {
  }

  namespace
  {
    /// The option @a get has just read, as written: ACE gives "--t=4" as
    /// "t", as it gives "-t". A long one's word is the last it took.
    std::string
    optionWritten (char *argv[], ACE_Get_Opt &get)
    {
      const std::string last = ACE_TEXT_ALWAYS_CHAR (get.last_option ());
      // opt_ind() is already past the word just read. For "--t=4" the word starts with "--t" and
      // '=' follows, which gives "--t"; for "-t 4" the word is "4", which does not match, so the
      // result is "-t".
      const int taken = get.opt_ind () - 1;
      const std::string word = taken > 0 ? argv[taken] : "";
      const bool isLong = word.compare (0, 2 + last.size (), "--" + last) == 0
                          && (word.size () == 2 + last.size () || word[2 + last.size ()] == '=');
      return (isLong ? "--" : "-") + last;
    }
  }

  bool
  parseOptions (int argc, char *argv[], Options &o, std::string &error)
  {
    // Options may come in any order; the input, if any, is the one argument left.
    ACE_Get_Opt get (argc, argv, ACE_TEXT (":f:s:t:A:aqhV"), 1, 0);
    // The long names map to the characters of -h and -V, so both spellings reach the same case
    // below.
    get.long_option (ACE_TEXT ("help"), 'h');
    get.long_option (ACE_TEXT ("version"), 'V');
    for (int c; (c = get ()) != EOF;)
      {
        const std::string option = optionWritten (argv, get);
        switch (c)
          {
          case 'f': o.config = ACE_TEXT_ALWAYS_CHAR (get.opt_arg ()); break;
          case 's': o.service = ACE_TEXT_ALWAYS_CHAR (get.opt_arg ()); break;
          case 't':
            {
              const char *v = ACE_TEXT_ALWAYS_CHAR (get.opt_arg ());
              char *end = nullptr;
              // A value such as "4x" leaves end at the 'x' and is refused. A number too large for
              // the type comes back as ULONG_MAX, which the limit of 1024 catches.
              const unsigned long n = std::strtoul (v, &end, 10);
              // strtoul would take leading blanks and a sign.
              if (*v < '0' || *v > '9' || *end != '\0' || n == 0 || n > 1024)
                {
                  error = "-t takes a number of threads from 1 to 1024, not \"" + std::string (v) + "\"";
                  return false;
                }
              o.threads = static_cast<unsigned int> (n);
              break;
            }
          case 'A':
            {
              const std::string kind = ACE_TEXT_ALWAYS_CHAR (get.opt_arg ());
              if (kind != "none" && kind != "mta" && kind != "sta")
                {
                  error = "-A takes none, mta or sta, not \"" + kind + "\"";
                  return false;
                }
              o.apartment = kind == "mta" ? Options::MTA : kind == "sta" ? Options::STA : Options::NONE;
              break;
            }
          case 'a': o.routeAll = true; break;
          case 'q': o.quiet = true; break;
          case 'h':
          case 'V':
            {
              // ACE takes "--help=x" as --help and drops the value.
              const std::string word = argv[get.opt_ind () - 1];
              // Checked for both options before they part: "--version=2" fails with "--version
              // takes no value, not "2"".
              if (word.rfind ("--", 0) == 0 && word.find ('=') != std::string::npos)
                {
                  error = option + " takes no value, not \"" + word.substr (word.find ('=') + 1) + "\"";
                  return false;
                }
            }
            if (c == 'h')
              {
                error.clear ();
                return false;
              }
            // Returns at once, so that whatever follows --version is neither read nor checked.
            o.version = true;
            return true;
          // The ':' that opens the option string makes ACE report a missing value this way, apart
          // from an unknown option.
          case ':': error = option + " needs a value"; return false;
          default: error = "unknown option " + option; return false;
          }
      }
    // ACE has moved the words that are not options to the end by now, and opt_ind() is at the
    // first of them. With inputs a and b, rest is 2 and the message names b.
    const int rest = argc - get.opt_ind ();
    if (rest > 1)
      {
        error = "one input at most, not " + std::to_string (rest) + " (\"" + argv[get.opt_ind () + 1] + "\")";
        return false;
      }
    if (rest == 1)
      o.input = argv[get.opt_ind ()];
    return true;
  }
}
