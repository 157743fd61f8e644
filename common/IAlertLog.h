// -*- C++ -*-
// The alert log server's interface, as the module and the server compile it.
#ifndef IALERTLOG_H
#define IALERTLOG_H

#include "com_platform.h"

// The one place of the identifiers' text; the build and the server's
// registration read them from here.
#define ALERTLOG_CLSID_TEXT "{64417EAE-2E0E-45E8-A8C1-03284E3D3587}"
#define IALERTLOG_IID_TEXT "{0B810B0A-AF72-4974-B47C-BFC1C0C4F770}"
// The server's type library (Windows), which marshals IAlertLog across apartments and processes.
#define ALERTLOG_LIBID_TEXT "{0767136A-3E25-4232-9356-AA9549A06A62}"

namespace alertlog_detail
{
  constexpr unsigned long
  hex (const char *text, int from, int digits)
  {
    unsigned long value = 0;
    for (int i = from; i < from + digits; ++i)
      {
        const char c = text[i];
        value = value * 16 + static_cast<unsigned long> (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
      }
    return value;
  }

  /// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" as a GUID.
  constexpr GUID
  guid (const char (&text)[39])
  {
    return GUID{ static_cast<decltype (GUID::Data1)> (hex (text, 1, 8)),
                 static_cast<unsigned short> (hex (text, 10, 4)),
                 static_cast<unsigned short> (hex (text, 15, 4)),
                 { static_cast<unsigned char> (hex (text, 20, 2)), static_cast<unsigned char> (hex (text, 22, 2)),
                   static_cast<unsigned char> (hex (text, 25, 2)), static_cast<unsigned char> (hex (text, 27, 2)),
                   static_cast<unsigned char> (hex (text, 29, 2)), static_cast<unsigned char> (hex (text, 31, 2)),
                   static_cast<unsigned char> (hex (text, 33, 2)), static_cast<unsigned char> (hex (text, 35, 2)) } };
  }
}

inline constexpr CLSID CLSID_AlertLog = alertlog_detail::guid (ALERTLOG_CLSID_TEXT);
inline constexpr IID IID_IAlertLog = alertlog_detail::guid (IALERTLOG_IID_TEXT);
inline constexpr GUID LIBID_AlertLog = alertlog_detail::guid (ALERTLOG_LIBID_TEXT);

/// Version 1 of the contract, published: it never changes. Its arguments are
/// AlertFields.def's values and texts, in their places there; AlertCall.h
/// makes and takes the call by name. A new field comes as IAlertLog2 beside
/// it (AlertFields.def says how). The four IDispatch entries keep LogAlert
/// the eighth entry of the table.
struct IAlertLog : public IDispatch
{
  virtual HRESULT STDMETHODCALLTYPE LogAlert (LONG, LONG, BSTR, BSTR, BSTR, BSTR) = 0;
};

#endif /* IALERTLOG_H */
