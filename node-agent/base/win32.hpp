#pragma once
// What the Windows layers of every library share: text crosses the Win32 API as UTF-16, the
// agent's own text is UTF-8, and the API's error numbers become error codes whose text says
// what happened. Only *_windows.cpp files include this.

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace ostrel::win32 {

// UTF-8 to UTF-16 for the API; an invalid sequence becomes U+FFFD, as the agent's own repair
// would make it.
std::wstring widen(std::string_view utf8);

// UTF-16 from the API to UTF-8; nothing when it holds a lone surrogate, which no UTF-8 text can
// carry (a file name or variable can, on Windows).
std::optional<std::string> narrow(std::wstring_view utf16);

// narrow with each lone surrogate replaced by U+FFFD, for text that is only shown.
std::string narrow_lossy(std::wstring_view utf16);

// An error number of the API (GetLastError, WSAGetLastError). Those with a POSIX counterpart
// (a missing file, a refused access, a file that exists) become the generic code, so callers and
// their texts treat them alike on every platform; the rest keep the system's own number and
// text (through Boost's category: libstdc++ 12 has no texts for Windows errors).
std::error_code error_of(unsigned long code);

// error_of(GetLastError()).
std::error_code last_error();

// Appends one argument to a command line as the C runtime's parser reads it back: quoted when it
// holds a blank or is empty, a quote escaped with a backslash, backslashes doubled only before a
// quote.
void append_quoted(std::wstring& line, std::wstring_view argument);

}  // namespace ostrel::win32
