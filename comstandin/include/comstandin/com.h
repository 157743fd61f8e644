// COM stand-in: the part of the Windows COM runtime, OLE Automation strings and
// code-page conversion that our code uses, under Windows' own names and values,
// for platforms that have none of them. On Windows include the system headers.
//
// Known differences from Windows:
// - No implicit MTA: a thread that has not called CoInitializeEx gets
//   CO_E_NOTINITIALIZED from CoCreateInstance even while other threads are in the MTA.
// - No marshalling: an object is always created and used in the caller's
//   apartment, as if every class were registered with ThreadingModel=Both.
// - In-process servers only; local and remote activation is not there.
// - The ANSI code pages are Windows-1252 and UTF-8 (65001); a thread starts with
//   the process's, which COMSTANDIN_ACP sets or else the C locale environment
//   gives (a UTF-8 codeset gives 65001, anything else 1252).
// - Class objects registered with CoRegisterClassObject serve every apartment.
#ifndef COMSTANDIN_COM_H
#define COMSTANDIN_COM_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#define COMSTANDIN_API __attribute__ ((visibility ("default")))

typedef std::int32_t HRESULT;
typedef std::int32_t LONG;
typedef std::uint32_t ULONG;
typedef std::uint32_t DWORD;
typedef DWORD *LPDWORD;
typedef std::uint16_t WORD;
typedef unsigned int UINT;
typedef int BOOL;
typedef void *LPVOID;
typedef DWORD LCID;
typedef LONG DISPID;
typedef char16_t WCHAR;
typedef WCHAR OLECHAR;
typedef OLECHAR *BSTR;
typedef OLECHAR *LPOLESTR;
typedef const OLECHAR *LPCOLESTR;
typedef WCHAR *LPWSTR;
typedef const WCHAR *LPCWSTR;
typedef char *LPSTR;
typedef BOOL *LPBOOL;
typedef const char *LPCCH;
typedef const char *LPCSTR;

#define FALSE 0
#define TRUE 1

#define STDMETHODCALLTYPE
#define STDAPICALLTYPE

#define SUCCEEDED(hr) (static_cast<HRESULT> (hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT> (hr) < 0)

#define S_OK                  static_cast<HRESULT> (0x00000000)
#define S_FALSE               static_cast<HRESULT> (0x00000001)
#define E_NOTIMPL             static_cast<HRESULT> (0x80004001)
#define E_NOINTERFACE         static_cast<HRESULT> (0x80004002)
#define E_POINTER             static_cast<HRESULT> (0x80004003)
#define E_FAIL                static_cast<HRESULT> (0x80004005)
#define E_UNEXPECTED          static_cast<HRESULT> (0x8000FFFF)
#define E_OUTOFMEMORY         static_cast<HRESULT> (0x8007000E)
#define E_INVALIDARG          static_cast<HRESULT> (0x80070057)
#define CLASS_E_NOAGGREGATION static_cast<HRESULT> (0x80040110)
#define CLASS_E_CLASSNOTAVAILABLE static_cast<HRESULT> (0x80040111)
#define REGDB_E_CLASSNOTREG   static_cast<HRESULT> (0x80040154)
#define CO_E_NOTINITIALIZED   static_cast<HRESULT> (0x800401F0)
#define CO_E_DLLNOTFOUND      static_cast<HRESULT> (0x800401F8)
#define CO_E_ERRORINDLL       static_cast<HRESULT> (0x800401F9)
#define CO_E_OBJNOTREG        static_cast<HRESULT> (0x800401FB)
#define RPC_E_CHANGED_MODE    static_cast<HRESULT> (0x80010106)
#define RPC_E_DISCONNECTED    static_cast<HRESULT> (0x80010108)

#define ERROR_INVALID_PARAMETER     87u
#define ERROR_INSUFFICIENT_BUFFER   122u
#define ERROR_INVALID_FLAGS         1004u
#define ERROR_NO_UNICODE_TRANSLATION 1113u

enum COINIT
{
  COINIT_MULTITHREADED = 0x0,
  COINIT_APARTMENTTHREADED = 0x2,
  COINIT_DISABLE_OLE1DDE = 0x4,
  COINIT_SPEED_OVER_MEMORY = 0x8
};

enum CLSCTX
{
  CLSCTX_INPROC_SERVER = 0x1,
  CLSCTX_INPROC_HANDLER = 0x2,
  CLSCTX_LOCAL_SERVER = 0x4,
  CLSCTX_REMOTE_SERVER = 0x10
};
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

enum REGCLS
{
  REGCLS_SINGLEUSE = 0,
  REGCLS_MULTIPLEUSE = 1,
  REGCLS_MULTI_SEPARATE = 2
};

#define CP_ACP        0u
#define CP_OEMCP      1u
#define CP_THREAD_ACP 3u
#define CP_UTF8       65001u
#define MB_PRECOMPOSED       0x1u
#define MB_ERR_INVALID_CHARS 0x8u
/* Honoured always: the stand-in has no best-fit tables, so a character a
   code page lacks becomes the default and is said to have. */
#define WC_NO_BEST_FIT_CHARS 0x400u

struct GUID
{
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef const IID &REFIID;
typedef const CLSID &REFCLSID;

inline bool
IsEqualGUID (const GUID &a, const GUID &b)
{
  return std::memcmp (&a, &b, sizeof (GUID)) == 0;
}
inline bool operator== (const GUID &a, const GUID &b) { return IsEqualGUID (a, b); }
inline bool operator!= (const GUID &a, const GUID &b) { return !IsEqualGUID (a, b); }

extern "C" COMSTANDIN_API const IID IID_IUnknown;
extern "C" COMSTANDIN_API const IID IID_IClassFactory;
extern "C" COMSTANDIN_API const IID IID_IDispatch;

struct IUnknown
{
  virtual HRESULT STDMETHODCALLTYPE QueryInterface (REFIID riid, void **ppv) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef () = 0;
  virtual ULONG STDMETHODCALLTYPE Release () = 0;
};

struct IClassFactory : public IUnknown
{
  virtual HRESULT STDMETHODCALLTYPE CreateInstance (IUnknown *outer, REFIID riid, void **ppv) = 0;
  virtual HRESULT STDMETHODCALLTYPE LockServer (BOOL lock) = 0;
};

// Automation types the stand-in only ever passes by pointer.
struct ITypeInfo;
struct DISPPARAMS;
struct VARIANT;
struct EXCEPINFO;

struct IDispatch : public IUnknown
{
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfoCount (UINT *count) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfo (UINT index, LCID lcid, ITypeInfo **info) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetIDsOfNames (REFIID riid, LPOLESTR *names, UINT count,
                                                   LCID lcid, DISPID *ids) = 0;
  virtual HRESULT STDMETHODCALLTYPE Invoke (DISPID id, REFIID riid, LCID lcid, WORD flags,
                                            DISPPARAMS *params, VARIANT *result,
                                            EXCEPINFO *exception, UINT *argError) = 0;
};

/// What an in-process server exports for CoCreateInstance to find its classes.
typedef HRESULT (STDAPICALLTYPE *LPFNGETCLASSOBJECT) (REFCLSID, REFIID, LPVOID *);

extern "C"
{
  COMSTANDIN_API HRESULT CoInitializeEx (LPVOID reserved, DWORD coinit);
  COMSTANDIN_API HRESULT CoInitialize (LPVOID reserved);
  COMSTANDIN_API void CoUninitialize ();

  COMSTANDIN_API HRESULT CoCreateInstance (REFCLSID clsid, IUnknown *outer, DWORD context,
                                           REFIID riid, LPVOID *ppv);
  COMSTANDIN_API HRESULT CoGetClassObject (REFCLSID clsid, DWORD context, LPVOID serverInfo,
                                           REFIID riid, LPVOID *ppv);
  COMSTANDIN_API HRESULT CoRegisterClassObject (REFCLSID clsid, IUnknown *object, DWORD context,
                                                DWORD flags, LPDWORD cookie);
  COMSTANDIN_API HRESULT CoRevokeClassObject (DWORD cookie);

  COMSTANDIN_API BSTR SysAllocStringLen (const OLECHAR *text, UINT length);
  COMSTANDIN_API BSTR SysAllocString (const OLECHAR *text);
  COMSTANDIN_API void SysFreeString (BSTR text);
  COMSTANDIN_API UINT SysStringLen (BSTR text);
  COMSTANDIN_API UINT SysStringByteLen (BSTR text);

  COMSTANDIN_API int MultiByteToWideChar (UINT codePage, DWORD flags, LPCCH text, int length,
                                          LPWSTR target, int targetLength);
  COMSTANDIN_API int WideCharToMultiByte (UINT codePage, DWORD flags, LPCWSTR text, int length,
                                          LPSTR target, int targetLength, LPCCH defaultChar,
                                          LPBOOL usedDefault);
  COMSTANDIN_API UINT GetACP ();
  COMSTANDIN_API DWORD GetLastError ();
  COMSTANDIN_API void SetLastError (DWORD error);
}

#endif /* COMSTANDIN_COM_H */
