#include "MessageReader.h"
#include "EventMessage.h"
#include "TOLM_AlertIndication.h"

#include <nlohmann/json.hpp>
#include <algorithm>
#include <cstdint>

#include "com_platform.h"

namespace runner
{
  namespace
  {
    using nlohmann::json;

    // The host record's keys: the alert's values, and its texts as the host names them.
    const char *const ALERT_FIELDS[] = {
#define ALERT_VALUE(Name, Column, Low, High, Place, Interface) #Name,
#include "AlertFields.def"
      "firstText", "secondText", "thirdText", "textList"
    };

    constexpr bool
    same (const char *a, const char *b)
    {
      for (; *a != '\0' && *a == *b; ++a, ++b)
        ;
      return *a == *b;
    }
    /// Whether the alert's text @a name is one that alert () below reads
    /// from the host record (the list text is the record's first of textList).
    constexpr bool
    readFromTheRecord (const char *name)
    {
      for (const char *text : { "firstText", "secondText", "thirdText", "listText" })
        if (same (text, name))
          return true;
      return false;
    }
#define ALERT_TEXT(Name, Column, Place, Interface)                                                               \
    static_assert (readFromTheRecord (#Name), "the alert's text " #Name " is none the runner reads: read it in alert ()");
#include "AlertFields.def"

    /// What a value out of its limits is not.
    std::string
    notWithin (const char *name, std::int64_t low, std::int64_t high)
    {
      return "\"" + std::string (name) + "\" is not "
             + (low == INT32_MIN && high == INT32_MAX ? std::string ("a 32-bit integer")
                                                      : "an integer from " + std::to_string (low) + " to "
                                                          + std::to_string (high));
    }

    bool
    integer_in (const json &v, std::int64_t low, std::int64_t high, std::int64_t &out)
    {
      if (v.is_number_unsigned ())
        {
          const std::uint64_t u = v.get<std::uint64_t> ();
          if (u > static_cast<std::uint64_t> (high))
            return false;
          out = static_cast<std::int64_t> (u);
          return out >= low;
        }
      if (!v.is_number_integer ())
        return false;
      out = v.get<std::int64_t> ();
      return out >= low && out <= high;
    }

    /// JSON's UTF-8 in the calling host thread's ANSI code page, as the host
    /// keeps texts; a character the code page lacks becomes its default, '?',
    /// and counts the text in @a lossy (Windows would put a look-alike,
    /// "Lodz" for "Łódź", unless told not to).
    std::string
    ansi (const std::string &utf8, unsigned &lossy)
    {
      if (std::all_of (utf8.begin (), utf8.end (), [] (char c) { return static_cast<unsigned char> (c) < 0x80; }))
        return utf8;  // the same bytes in every ANSI code page
      const int length = static_cast<int> (utf8.size ());
      const int n = MultiByteToWideChar (CP_UTF8, 0, utf8.data (), length, nullptr, 0);
      std::basic_string<WCHAR> wide (static_cast<size_t> (n), 0);
      MultiByteToWideChar (CP_UTF8, 0, utf8.data (), length, &wide[0], n);
      // A UTF-8 code page loses nothing, and refuses both the flag and the
      // question (ERROR_INVALID_FLAGS, ERROR_INVALID_PARAMETER).
      DWORD flags = WC_NO_BEST_FIT_CHARS;
      int m = WideCharToMultiByte (CP_THREAD_ACP, flags, wide.data (), n, nullptr, 0, nullptr, nullptr);
      if (m == 0)
        {
          flags = 0;
          m = WideCharToMultiByte (CP_THREAD_ACP, flags, wide.data (), n, nullptr, 0, nullptr, nullptr);
        }
      std::string out (static_cast<size_t> (m), '\0');
      BOOL defaulted = FALSE;
      // With the flag, every character the code page lacks is the default, and said to be.
      WideCharToMultiByte (CP_THREAD_ACP, flags, wide.data (), n, &out[0], m, nullptr, flags != 0 ? &defaulted : nullptr);
      if (defaulted)
        ++lossy;
      return out;
    }

    bool
    text (const json &v, ACE_CString &out, unsigned &lossy)
    {
      if (!v.is_string ())
        return false;
      const std::string s = ansi (v.get_ref<const std::string &> (), lossy);
      out = ACE_CString (s.data (), s.size ());
      return true;
    }

    /// The key last read before @a line fails to parse: parsed again, for
    /// errors only, since the callback parser is the slower one.
    std::string
    failing_key (const std::string &line)
    {
      std::string key;
      try
        {
          const json partial = json::parse (line, [&key] (int, json::parse_event_t event, json &parsed) {
            if (event == json::parse_event_t::key)
              key = parsed.get<std::string> ();
            return true;
          });
          static_cast<void> (partial);
        }
      catch (const json::exception &)
        {
        }
      return key;
    }

    std::shared_ptr<ACE_Message_Block>
    fail (std::string &error, std::string what)
    {
      error = std::move (what);
      return nullptr;
    }

    std::shared_ptr<ACE_Message_Block>
    alert (const json &m, std::string &error, unsigned &lossy)
    {
      for (const char *field : ALERT_FIELDS)
        if (!m.contains (field))
          return fail (error, std::string ("alert without \"") + field + "\"");
      for (auto it = m.begin (); it != m.end (); ++it)
        if (it.key () != "type"
            && std::find (std::begin (ALERT_FIELDS), std::end (ALERT_FIELDS), it.key ()) == std::end (ALERT_FIELDS))
          return fail (error, "unknown field \"" + it.key () + "\"");

      std::int64_t value = 0;
      std::unique_ptr<TOLM_AlertIndication, void (*) (TOLM_AlertIndication *)> record (
        TOLM_AlertIndication::create (), [] (TOLM_AlertIndication *r) { r->release (); });
#define ALERT_VALUE(Name, Column, Low, High, Place, Interface)                                                                    \
      if (!integer_in (m[#Name], Low, High, value))                                                                    \
        return fail (error, notWithin (#Name, Low, High));                                                             \
      record->Name = static_cast<decltype (record->Name)> (value);
#include "AlertFields.def"
      const json &list = m["textList"];
      if (!list.is_array ())
        return fail (error, "\"textList\" is not an array of strings");

      if (!text (m["firstText"], record->firstText, lossy))
        return fail (error, "\"firstText\" is not a string");
      if (!text (m["secondText"], record->secondText, lossy))
        return fail (error, "\"secondText\" is not a string");
      if (!text (m["thirdText"], record->thirdText, lossy))
        return fail (error, "\"thirdText\" is not a string");
      record->textList.reserve (list.size ());
      for (const json &entry : list)
        {
          record->textList.emplace_back ();
          if (!text (entry, record->textList.back (), lossy))
            return fail (error, "\"textList\" is not an array of strings");
        }
      return makeEventMessage (record.release ());
    }
  }

  std::shared_ptr<ACE_Message_Block>
  parseMessage (const std::string &line, std::string &error, unsigned &lossy)
  {
    error.clear ();
    if (line.find_first_not_of (" \t\r") == std::string::npos)
      return nullptr;
    json m;
    try
      {
        m = json::parse (line);
      }
    catch (const json::exception &e)
      {
        // "[json.exception.parse_error.101] parse error at ...": the reason without the tag,
        // and the field it is in (a number out of range names no field of its own).
        const std::string what = e.what ();
        const size_t tag = what.find ("] ");
        const std::string field = failing_key (line);
        return fail (error, "not JSON: " + (tag == std::string::npos ? what : what.substr (tag + 2))
                              + (field.empty () ? std::string () : " in \"" + field + "\""));
      }
    if (!m.is_object ())
      return fail (error, "not a JSON object");

    std::int64_t type = ALERT_INDICATION_TYPE;
    if (m.contains ("type") && !integer_in (m["type"], 0, INT32_MAX, type))
      return fail (error, "\"type\" is not a message type");
    if (type == ALERT_INDICATION_TYPE)
      {
        unsigned texts = 0;  // a bad line's texts are none of the run's
        std::shared_ptr<ACE_Message_Block> a = alert (m, error, texts);
        if (a)
          lossy += texts;
        return a;
      }
    if (m.size () != 1)
      return fail (error, "a message other than an alert has nothing but its \"type\"");
    return makeEventMessage (static_cast<ACE_Message_Block::ACE_Message_Type> (type));
  }
}
