// Apartments and in-process activation.
#include "comstandin/com.h"
#include "comstandin/testing.h"
#include "Version.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <sys/stat.h>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

COMEH_VERSION_MARK;

extern "C" const IID IID_IUnknown = { 0x00000000, 0x0000, 0x0000, { 0xC0, 0, 0, 0, 0, 0, 0, 0x46 } };
extern "C" const IID IID_IClassFactory = { 0x00000001, 0x0000, 0x0000, { 0xC0, 0, 0, 0, 0, 0, 0, 0x46 } };
extern "C" const IID IID_IDispatch = { 0x00020400, 0x0000, 0x0000, { 0xC0, 0, 0, 0, 0, 0, 0, 0x46 } };

namespace
{
  thread_local comstandin::ApartmentState this_apartment = { comstandin::Apartment::None, 0 };
  thread_local HRESULT next_creation = S_OK;  // S_OK: no override

  bool
  in_apartment ()
  {
    return this_apartment.inits != 0;
  }

  // ---- Classes registered in the registry file ----
  // One line a class: "{CLSID} /path/to/server.so", a relative path taken from
  // the file's own folder. The file is the one COMSTANDIN_REGISTRY names, else
  // the one that an installed package keeps beside this library (so that the
  // package works wherever it was unpacked). The server is loaded at its first
  // activation and stays loaded.

  class Library
  {
  public:
    explicit Library (std::string path) : path_ (std::move (path)) {}

    HRESULT
    getClassObject (REFCLSID clsid, REFIID riid, LPVOID *ppv)
    {
      std::call_once (this->loaded_, [this] { this->load (); });
      return this->entry_ ? this->entry_ (clsid, riid, ppv) : this->error_;
    }

  private:
    void
    load ()
    {
      void *handle = dlopen (this->path_.c_str (), RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr)
        {
          std::fprintf (stderr, "comstandin: cannot load %s: %s\n", this->path_.c_str (), dlerror ());
          this->error_ = CO_E_DLLNOTFOUND;
          return;
        }
      void *entry = dlsym (handle, "DllGetClassObject");
      if (entry == nullptr)
        {
          std::fprintf (stderr, "comstandin: %s has no DllGetClassObject\n", this->path_.c_str ());
          this->error_ = CO_E_ERRORINDLL;
          return;
        }
      this->entry_ = reinterpret_cast<LPFNGETCLASSOBJECT> (entry);
    }

    const std::string path_;
    std::once_flag loaded_;
    LPFNGETCLASSOBJECT entry_ = nullptr;
    HRESULT error_ = S_OK;
  };

  struct FileEntry
  {
    CLSID clsid;
    std::unique_ptr<Library> library;
  };

  bool
  parse_clsid (const std::string &text, CLSID &clsid)
  {
    unsigned int d1, d2, d3, b[8];
    char close = 0;
    if (text.size () != 38
        || std::sscanf (text.c_str (), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%c",
                        &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &close) != 12
        || close != '}')
      return false;
    clsid.Data1 = d1;
    clsid.Data2 = static_cast<std::uint16_t> (d2);
    clsid.Data3 = static_cast<std::uint16_t> (d3);
    for (int i = 0; i < 8; ++i)
      clsid.Data4[i] = static_cast<std::uint8_t> (b[i]);
    return true;
  }

  std::string
  folder_of (const std::string &path)
  {
    const std::string::size_type slash = path.rfind ('/');
    return slash == std::string::npos ? std::string (".") : path.substr (0, slash == 0 ? 1 : slash);
  }

  /// COMSTANDIN_DEFAULT_REGISTRY, taken from the folder this library was loaded from.
  std::string
  registry_beside_this_library ()
  {
    Dl_info self;
    if (dladdr (reinterpret_cast<void *> (&folder_of), &self) == 0 || self.dli_fname == nullptr)
      return std::string ();
    char *real = realpath (self.dli_fname, nullptr);
    const std::string path = real != nullptr ? real : self.dli_fname;
    std::free (real);
    return folder_of (path) + "/" COMSTANDIN_DEFAULT_REGISTRY;
  }

  // Taken as the library loads, links resolved: a link switched to another
  // release later (an upgrade while a host runs) must not give this process
  // that release's registry, and so its server.
  const std::string default_registry = registry_beside_this_library ();

  std::vector<FileEntry>
  read_registry ()
  {
    std::vector<FileEntry> entries;
    const char *named = std::getenv ("COMSTANDIN_REGISTRY");
    const bool chosen = named != nullptr && *named != '\0';
    const std::string registry = chosen ? std::string (named) : default_registry;
    const char *file = registry.c_str ();
    std::ifstream in (registry);
    struct stat st;
    if (in && ::stat (file, &st) == 0 && S_ISDIR (st.st_mode))
      {
        // Opened, and read as empty: not what was meant.
        std::fprintf (stderr, "comstandin: cannot read the registry %s: it is a folder; no class is registered\n", file);
        return entries;
      }
    if (!in)
      {
        // No classes, as on a machine where nothing is registered; said once,
        // since every activation of this process will fail the same way.
        if (chosen)
          std::fprintf (stderr, "comstandin: cannot read the registry %s\n", file);
        else
          std::fprintf (stderr, "comstandin: no registry at %s (and COMSTANDIN_REGISTRY names none): no class is registered\n",
                        registry.empty () ? "this library's folder" : file);
        return entries;
      }
    const std::string base = folder_of (registry);
    std::string line;
    for (int number = 1; std::getline (in, line); ++number)
      {
        // A file written on Windows ends its lines in CR LF; the CR is no part of the path.
        while (!line.empty () && (line.back () == '\r' || line.back () == ' ' || line.back () == '\t'))
          line.pop_back ();
        std::istringstream fields (line);
        std::string clsid_text, path;
        if (!(fields >> clsid_text) || clsid_text[0] == '#')
          continue;
        std::getline (fields >> std::ws, path);
        FileEntry entry;
        if (!parse_clsid (clsid_text, entry.clsid) || path.empty ())
          {
            std::fprintf (stderr, "comstandin: %s:%d: not \"{CLSID} path\"\n", file, number);
            continue;
          }
        if (path[0] != '/')
          path = base + "/" + path;
        entry.library.reset (new Library (path));
        entries.push_back (std::move (entry));
      }
    return entries;
  }

  const std::vector<FileEntry> &
  file_registry ()
  {
    static const std::vector<FileEntry> entries = read_registry ();
    return entries;
  }

  // ---- Class objects registered by CoRegisterClassObject ----
  // Activations read an immutable table through one atomic pointer and take no
  // lock; a registration publishes a new table. Old tables are kept until the
  // process ends, since a reader may still be walking one.

  struct Registration
  {
    CLSID clsid;
    IUnknown *object;
    DWORD cookie;
  };

  struct Registrations
  {
    std::vector<Registration> entries;
  };

  std::atomic<const Registrations *> registrations{ nullptr };
  std::mutex registering;
  std::vector<std::unique_ptr<Registrations>> published;
  DWORD next_cookie = 1;

  void
  publish (std::vector<Registration> entries)
  {
    published.emplace_back (new Registrations{ std::move (entries) });
    registrations.store (published.back ().get (), std::memory_order_release);
  }

  IUnknown *
  registered_object (REFCLSID clsid)
  {
    const Registrations *table = registrations.load (std::memory_order_acquire);
    if (table != nullptr)
      for (const Registration &r : table->entries)
        if (r.clsid == clsid)
          return r.object;
    return nullptr;
  }
}

namespace comstandin
{
  ApartmentState
  apartment ()
  {
    return this_apartment;
  }

  void
  overrideNextCreation (HRESULT hr)
  {
    next_creation = hr;
  }
}

extern "C" HRESULT
CoInitializeEx (LPVOID reserved, DWORD coinit)
{
  if (reserved != nullptr)
    return E_INVALIDARG;
  const comstandin::Apartment wanted = (coinit & COINIT_APARTMENTTHREADED)
    ? comstandin::Apartment::STA : comstandin::Apartment::MTA;
  if (!in_apartment ())
    {
      this_apartment = { wanted, 1 };
      return S_OK;
    }
  if (this_apartment.type != wanted)
    return RPC_E_CHANGED_MODE;
  ++this_apartment.inits;
  return S_FALSE;
}

extern "C" HRESULT
CoInitialize (LPVOID reserved)
{
  return CoInitializeEx (reserved, COINIT_APARTMENTTHREADED);
}

extern "C" void
CoUninitialize ()
{
  if (in_apartment () && --this_apartment.inits == 0)
    this_apartment.type = comstandin::Apartment::None;
}

extern "C" HRESULT
CoGetClassObject (REFCLSID clsid, DWORD context, LPVOID, REFIID riid, LPVOID *ppv)
{
  if (ppv == nullptr)
    return E_POINTER;
  *ppv = nullptr;
  if (!in_apartment ())
    return CO_E_NOTINITIALIZED;
  if ((context & CLSCTX_INPROC_SERVER) == 0)
    return REGDB_E_CLASSNOTREG;
  if (IUnknown *object = registered_object (clsid))
    return object->QueryInterface (riid, ppv);
  for (const FileEntry &entry : file_registry ())
    if (entry.clsid == clsid)
      return entry.library->getClassObject (clsid, riid, ppv);
  return REGDB_E_CLASSNOTREG;
}

extern "C" HRESULT
CoCreateInstance (REFCLSID clsid, IUnknown *outer, DWORD context, REFIID riid, LPVOID *ppv)
{
  if (ppv == nullptr)
    return E_POINTER;
  *ppv = nullptr;
  void *factory = nullptr;
  const HRESULT hr = CoGetClassObject (clsid, context, nullptr, IID_IClassFactory, &factory);
  if (FAILED (hr))
    return hr;
  if (factory == nullptr)
    return E_UNEXPECTED;
  IClassFactory *const f = static_cast<IClassFactory *> (factory);
  const HRESULT created = f->CreateInstance (outer, riid, ppv);
  f->Release ();
  const HRESULT forced = next_creation;
  next_creation = S_OK;
  if (FAILED (created))
    return created;
  if (forced != S_OK)
    return forced;
  // As on Windows, which reports what it got through its multi-QI path: a
  // factory's other success codes (S_FALSE) reach the caller as S_OK.
  return S_OK;
}

extern "C" HRESULT
CoRegisterClassObject (REFCLSID clsid, IUnknown *object, DWORD context, DWORD, LPDWORD cookie)
{
  if (object == nullptr || cookie == nullptr)
    return E_INVALIDARG;
  *cookie = 0;
  if (!in_apartment ())
    return CO_E_NOTINITIALIZED;
  if ((context & CLSCTX_INPROC_SERVER) == 0)
    return E_INVALIDARG;
  std::lock_guard<std::mutex> guard (registering);
  const Registrations *current = registrations.load (std::memory_order_relaxed);
  std::vector<Registration> entries;
  if (current != nullptr)
    entries = current->entries;
  object->AddRef ();
  // As in Wine, the first registration of a class is the one activations find.
  entries.push_back (Registration{ clsid, object, next_cookie });
  *cookie = next_cookie++;
  publish (std::move (entries));
  return S_OK;
}

extern "C" HRESULT
CoRevokeClassObject (DWORD cookie)
{
  IUnknown *revoked = nullptr;
  {
    std::lock_guard<std::mutex> guard (registering);
    // An unknown cookie is an invalid argument, as Wine answers.
    const Registrations *current = registrations.load (std::memory_order_relaxed);
    if (current == nullptr)
      return E_INVALIDARG;
    std::vector<Registration> entries;
    for (const Registration &r : current->entries)
      if (r.cookie == cookie)
        revoked = r.object;
      else
        entries.push_back (r);
    if (revoked == nullptr)
      return E_INVALIDARG;
    publish (std::move (entries));
  }
  // Like COM, revoking while another thread activates the same class is the
  // caller's race; activations of other classes are unaffected.
  revoked->Release ();
  return S_OK;
}
