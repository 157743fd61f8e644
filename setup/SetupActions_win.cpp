// The installer's own actions, run by Windows Installer from the MSI's
// Binary table (nothing of it is installed):
//  - WaitForRelease: before an upgrade or removal replaces or deletes the
//    installed files, wait for the programs that use them to end (the alert
//    log server ends a moment after its last host); refuse, naming them,
//    while hosts keep them, so that no release is left half replaced;
//  - PathAppend / PathRemove (deferred, the folder in CustomActionData): the
//    folder in the machine PATH, and the PATH given back as it was.
#include "PathEntry.h"

#include <windows.h>
#include <msi.h>
#include <msiquery.h>
#include <tlhelp32.h>

#include <string>
#include <vector>

namespace {

using setup::path_with;
using setup::path_without;

class MsiRecord {
 public:
  explicit MsiRecord(unsigned fields) : handle_(MsiCreateRecord(fields)) {}
  ~MsiRecord() { if (handle_) MsiCloseHandle(handle_); }
  MsiRecord(const MsiRecord&) = delete;
  MsiRecord& operator=(const MsiRecord&) = delete;
  MSIHANDLE get() const { return handle_; }

 private:
  MSIHANDLE handle_;
};

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() { if (valid()) CloseHandle(handle_); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

class RegKey {
 public:
  RegKey() = default;
  ~RegKey() { if (key_) RegCloseKey(key_); }
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

std::wstring property(MSIHANDLE install, const wchar_t* name)
{
  DWORD size = 0;
  wchar_t none[1] = L"";
  if (MsiGetPropertyW(install, name, none, &size) != ERROR_MORE_DATA)
    return std::wstring();
  std::wstring value(++size, L'\0');
  if (MsiGetPropertyW(install, name, value.data(), &size) != ERROR_SUCCESS)
    return std::wstring();
  value.resize(size);
  return value;
}

// A line in the installer's log; an error is also shown, when there is a UI.
void say(MSIHANDLE install, INSTALLMESSAGE kind, const std::wstring& text)
{
  MsiRecord record(1);
  MsiRecordSetStringW(record.get(), 0, L"[1]");
  MsiRecordSetStringW(record.get(), 1, text.c_str());
  MsiProcessMessage(install, kind, record.get());
}

bool starts_with_folder(const wchar_t* file, const std::wstring& folder)
{
  return CompareStringOrdinal(file, static_cast<int>(folder.size()), folder.c_str(),
                              static_cast<int>(folder.size()), TRUE) == CSTR_EQUAL;
}

struct User {
  DWORD pid;
  std::wstring exe;
};

// The processes with a module from FOLDER loaded, but for the store's loader,
// a service the installer stops itself.
std::vector<User> users_of(const std::wstring& folder)
{
  std::vector<User> users;
  Handle processes(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!processes.valid())
    return users;
  PROCESSENTRY32W process{};
  process.dwSize = sizeof process;
  for (BOOL more = Process32FirstW(processes.get(), &process); more; more = Process32NextW(processes.get(), &process)) {
    if (process.th32ProcessID == 0 || process.th32ProcessID == GetCurrentProcessId()
        || CompareStringOrdinal(process.szExeFile, -1, L"alert-loader.exe", -1, TRUE) == CSTR_EQUAL)
      continue;
    Handle modules(CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, process.th32ProcessID));
    if (!modules.valid())
      continue;  // gone, or not ours to look into
    MODULEENTRY32W module{};
    module.dwSize = sizeof module;
    for (BOOL m = Module32FirstW(modules.get(), &module); m; m = Module32NextW(modules.get(), &module)) {
      if (starts_with_folder(module.szExePath, folder)) {
        users.push_back({process.th32ProcessID, process.szExeFile});
        break;
      }
    }
  }
  return users;
}

constexpr ULONGLONG release_wait_ms = 15000;

}  // namespace

extern "C" UINT __stdcall WaitForRelease(MSIHANDLE install)
{
  std::wstring folder = property(install, L"INSTALLDIR");
  if (folder.empty())
    return ERROR_SUCCESS;
  if (folder.back() != L'\\')
    folder += L'\\';
  std::vector<User> users = users_of(folder);
  if (!users.empty())
    say(install, INSTALLMESSAGE_INFO, L"WaitForRelease: waiting for the programs that use " + folder + L" to end");
  for (const ULONGLONG until = GetTickCount64() + release_wait_ms; !users.empty() && GetTickCount64() < until;) {
    Sleep(250);
    users = users_of(folder);
  }
  if (users.empty())
    return ERROR_SUCCESS;
  std::wstring names;
  for (const User& user : users)
    names += (names.empty() ? L"" : L", ") + user.exe + L" (process " + std::to_wstring(user.pid) + L")";
  say(install, INSTALLMESSAGE_ERROR,
      L"COMEventHandler is in use by " + names
        + L". Stop the hosts that use it, then run the installer again: nothing was changed.");
  return ERROR_INSTALL_FAILURE;
}

namespace {

// The machine PATH changed by CHANGE, its type kept; every program started
// afterwards sees it.
UINT change_machine_path(MSIHANDLE install, std::wstring (*change)(std::wstring_view, std::wstring_view))
{
  const std::wstring folder = property(install, L"CustomActionData");
  if (folder.empty())
    return ERROR_SUCCESS;
  RegKey key;
  LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment",
                                 0, KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_64KEY, key.out());
  if (status != ERROR_SUCCESS) {
    say(install, INSTALLMESSAGE_ERROR, L"The machine's environment cannot be opened (error " + std::to_wstring(status) + L")");
    return ERROR_INSTALL_FAILURE;
  }
  DWORD type = REG_EXPAND_SZ, size = 0;
  std::wstring path;
  status = RegQueryValueExW(key.get(), L"Path", nullptr, &type, nullptr, &size);
  if (status == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) {
    path.resize(size / sizeof(wchar_t) + 1);
    status = RegQueryValueExW(key.get(), L"Path", nullptr, &type, reinterpret_cast<BYTE*>(path.data()), &size);
    path.resize(status == ERROR_SUCCESS ? size / sizeof(wchar_t) : 0);
    while (!path.empty() && path.back() == L'\0')
      path.pop_back();
  } else if (status != ERROR_FILE_NOT_FOUND) {
    say(install, INSTALLMESSAGE_ERROR, L"The machine PATH cannot be read (error " + std::to_wstring(status) + L")");
    return ERROR_INSTALL_FAILURE;
  } else {
    type = REG_EXPAND_SZ;
  }
  const std::wstring changed = change(path, folder);
  if (changed == path)
    return ERROR_SUCCESS;
  status = RegSetValueExW(key.get(), L"Path", 0, type, reinterpret_cast<const BYTE*>(changed.c_str()),
                          static_cast<DWORD>((changed.size() + 1) * sizeof(wchar_t)));
  if (status != ERROR_SUCCESS) {
    say(install, INSTALLMESSAGE_ERROR, L"The machine PATH cannot be written (error " + std::to_wstring(status) + L")");
    return ERROR_INSTALL_FAILURE;
  }
  SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"Environment"),
                      SMTO_ABORTIFHUNG, 1000, nullptr);
  return ERROR_SUCCESS;
}

}  // namespace

extern "C" UINT __stdcall PathAppend(MSIHANDLE install)
{
  return change_machine_path(install, path_with);
}

extern "C" UINT __stdcall PathRemove(MSIHANDLE install)
{
  return change_machine_path(install, path_without);
}
