#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/win32.hpp"

namespace ostrel {
namespace {

// The system's wording of an error, read through the wide API and made UTF-8 here, with the line
// end and the one final full stop that Boost's text leaves off.
std::string system_words(DWORD code) {
  wchar_t* words = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&words), 0, nullptr);
  std::wstring text(words, length);
  LocalFree(words);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
  if (!text.empty() && text.back() == L'.') text.pop_back();
  return win32::narrow_lossy(text);
}

// The errors without a POSIX counterpart keep the system's text, which reaches the log and the
// hub's task errors: it must be UTF-8 whatever the system's ANSI code page (936 on a Chinese
// Windows, where the ANSI text would be GBK). CTest runs this once more in a Chinese locale.
TEST(SystemErrorTexts, AreTheSystemsWordsInUtf8) {
  const DWORD codes[] = {ERROR_INVALID_FUNCTION, ERROR_NETNAME_DELETED, WSAECONNREFUSED, WSAECONNRESET};
  bool chinese = PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_CHINESE;
  for (DWORD code : codes) {
    std::string words = system_words(code);
    ASSERT_FALSE(words.empty()) << code;
    EXPECT_EQ(win32::error_of(code).message(), words) << code;
    if (chinese) {
      EXPECT_TRUE(std::ranges::any_of(words, [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
          << code << ": the Chinese locale gave no Chinese text: " << words;
    }
  }
}

}  // namespace
}  // namespace ostrel
