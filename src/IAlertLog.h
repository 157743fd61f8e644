// -*- C++ -*-
// The alert log server's interface, as the module and the server compile it.
#ifndef IALERTLOG_H
#define IALERTLOG_H

#include "com_platform.h"

// {64417EAE-2E0E-45E8-A8C1-03284E3D3587}
inline constexpr CLSID CLSID_AlertLog =
  { 0x64417EAE, 0x2E0E, 0x45E8, { 0xA8, 0xC1, 0x03, 0x28, 0x4E, 0x3D, 0x35, 0x87 } };

// {0B810B0A-AF72-4974-B47C-BFC1C0C4F770}
inline constexpr IID IID_IAlertLog =
  { 0x0B810B0A, 0xAF72, 0x4974, { 0xB4, 0x7C, 0xBF, 0xC1, 0xC0, 0xC4, 0xF7, 0x70 } };

/// The four IDispatch entries keep LogAlert the eighth entry of the table.
struct IAlertLog : public IDispatch
{
  virtual HRESULT STDMETHODCALLTYPE LogAlert (LONG shortValue,
                                              LONG longValue,
                                              BSTR thirdText,
                                              BSTR listText,
                                              BSTR secondText,
                                              BSTR firstText) = 0;
};

#endif /* IALERTLOG_H */
