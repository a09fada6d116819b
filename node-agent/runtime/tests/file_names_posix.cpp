// On POSIX the names Windows keeps for itself are plain files.

#include "runtime/tests/file_name_cases.hpp"

namespace ostrel {
namespace {

// The rows are the same names as in the Windows table. The first sixteen are refused there and
// kept here; the last five are kept on both.
TEST(SafeFileName, KeepsNamesThatAreOnlySpecialOnWindows) {
  // Names come back byte for byte, with trailing dots and blanks intact. "ab:c.png" passes because
  // two letters stand before the colon; a single letter there reads as a drive prefix, which the
  // portable cases refuse.
  const NameCase cases[] = {
      {"device name", "CON", "CON"},
      {"device name in lower case", "nul", "nul"},
      {"device name with an extension", "aux.txt", "aux.txt"},
      {"device name before blanks and an extension", "prn  .png", "prn  .png"},
      {"serial port", "COM1", "COM1"},
      {"printer port with an extension", "lpt9.log", "lpt9.log"},
      {"serial port in superscript", "COM\xC2\xB9", "COM\xC2\xB9"},
      {"console input", "CONIN$", "CONIN$"},
      {"trailing dot", "a.png.", "a.png."},
      {"trailing blank", "a.png ", "a.png "},
      {"colon later in the name", "ab:c.png", "ab:c.png"},
      {"wildcard", "a*.png", "a*.png"},
      {"question mark", "a?.png", "a?.png"},
      {"quote", "a\"b.png", "a\"b.png"},
      {"angle bracket", "a<b.png", "a<b.png"},
      {"pipe", "a|b.png", "a|b.png"},
      {"port number past the devices", "COM10", "COM10"},
      {"device name inside a longer name", "console.png", "console.png"},
      {"device name after a dot", "x.con", "x.con"},
      {"leading blank", "  a.png", "  a.png"},
      {"dot inside", "a.b.png", "a.b.png"},
  };
  check_names(cases);
}

}  // namespace
}  // namespace ostrel
