// The installer's folder in the machine PATH: added once, and taken back so
// that the PATH is again exactly what it was, separators included.
#pragma once

#include <string>
#include <string_view>

namespace setup {

// PATH with DIR as its last entry, unless DIR is already an entry.
std::wstring path_with(std::wstring_view path, std::wstring_view dir);

// PATH without its last entry that is DIR, and without the separator
// path_with put with it; PATH itself when DIR is no entry.
std::wstring path_without(std::wstring_view path, std::wstring_view dir);

}  // namespace setup
