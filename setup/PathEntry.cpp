#include "PathEntry.h"

#include <cstddef>

namespace setup {
namespace {

// Folders compare as Windows does for the names we install to: ASCII case
// folded, a trailing backslash or none.
std::wstring_view bare(std::wstring_view folder)
{
  if (!folder.empty() && folder.back() == L'\\')
    folder.remove_suffix(1);
  return folder;
}

bool same_folder(std::wstring_view a, std::wstring_view b)
{
  a = bare(a);
  b = bare(b);
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? wchar_t(c - L'A' + L'a') : c; };
    if (fold(a[i]) != fold(b[i]))
      return false;
  }
  return true;
}

struct Entry {
  std::size_t begin = std::wstring_view::npos, end = 0;
};

Entry last_entry(std::wstring_view path, std::wstring_view dir)
{
  Entry found;
  for (std::size_t begin = 0; begin <= path.size();) {
    std::size_t end = path.find(L';', begin);
    if (end == std::wstring_view::npos)
      end = path.size();
    if (same_folder(path.substr(begin, end - begin), dir))
      found = {begin, end};
    begin = end + 1;
  }
  return found;
}

}  // namespace

std::wstring path_with(std::wstring_view path, std::wstring_view dir)
{
  std::wstring result(path);
  if (last_entry(path, dir).begin != std::wstring_view::npos)
    return result;
  if (path.empty())
    return std::wstring(dir);
  // A PATH that ends in a separator keeps ending in one: the removal then
  // knows which separator was ours.
  if (path.back() == L';')
    return result.append(dir).append(1, L';');
  return result.append(1, L';').append(dir);
}

std::wstring path_without(std::wstring_view path, std::wstring_view dir)
{
  std::wstring result(path);
  const Entry entry = last_entry(path, dir);
  if (entry.begin == std::wstring_view::npos)
    return result;
  if (entry.end < path.size())  // "DIR;" wherever it stands
    return result.erase(entry.begin, entry.end + 1 - entry.begin);
  if (entry.begin == 0)  // the only entry
    return std::wstring();
  return result.erase(entry.begin - 1);  // ";DIR" at the end
}

}  // namespace setup
