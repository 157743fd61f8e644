// -*- C++ -*-
// Windows: our programs beside the running one, run to their end or looked
// for among the running ones, and the alert log server's DLL entry points.
#ifndef TESTS_PROGRAMS_H
#define TESTS_PROGRAMS_H

#include <windows.h>
#include <tlhelp32.h>

#include "WindowsOwners.h"

#include <filesystem>
#include <string>
#include <vector>

namespace programs
{
  /// The folder of the running program, where the build puts ours.
  inline std::filesystem::path
  bin ()
  {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW (nullptr, path, MAX_PATH);
    return std::filesystem::path (path).parent_path ();
  }

  /// Runs @a program with @a args and waits for it: its exit code, or
  /// 0xFFFFFFFF with @a error set when it could not start.
  inline DWORD
  run (const std::filesystem::path &program, const std::wstring &args, DWORD *error = nullptr)
  {
    std::wstring line = L"\"" + program.wstring () + L"\" " + args;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW (nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      {
        if (error != nullptr)
          *error = GetLastError ();
        return 0xFFFFFFFF;
      }
    const UniqueHandle process (pi.hProcess), thread (pi.hThread);
    WaitForSingleObject (process.get (), INFINITE);
    DWORD code = 0xFFFFFFFF;
    GetExitCodeProcess (process.get (), &code);
    return code;
  }

  /// The processes running @a image (a file name such as AlertLog.exe).
  inline std::vector<DWORD>
  processes (const wchar_t *image)
  {
    std::vector<DWORD> ids;
    const UniqueFileHandle snapshot (CreateToolhelp32Snapshot (TH32CS_SNAPPROCESS, 0));  // INVALID_HANDLE_VALUE when none
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW (snapshot.get (), &entry); more; more = Process32NextW (snapshot.get (), &entry))
      if (_wcsicmp (entry.szExeFile, image) == 0)
        ids.push_back (entry.th32ProcessID);
    return ids;
  }

  /// One of a server DLL's own entry points (DllRegisterServer, ...), called
  /// as regsvr32 calls it; by default AlertLog.dll's.
  inline HRESULT
  serverDll (const char *entry, const wchar_t *server = L"AlertLog.dll")
  {
    const UniqueLibrary dll (LoadLibraryW ((bin () / server).c_str ()));
    if (!dll)
      return HRESULT_FROM_WIN32 (GetLastError ());
    auto call = reinterpret_cast<HRESULT (STDAPICALLTYPE *) ()> (
      reinterpret_cast<void *> (GetProcAddress (dll.get (), entry)));
    return call != nullptr ? call () : E_NOTIMPL;
  }
}

#endif /* TESTS_PROGRAMS_H */
