// On Windows a name can leave the work folder, or not make a plain file in it, in ways of its
// own: device names open the device, trailing dots and blanks are dropped, a colon names a
// stream of another file.

#include "runtime/tests/file_name_cases.hpp"

namespace ostrel {
namespace {

TEST(SafeFileName, RefusesWhatWindowsReadsAsADeviceAStreamOrAnotherName) {
  const NameCase cases[] = {
      {"device name", "CON", std::nullopt},
      {"device name in lower case", "nul", std::nullopt},
      {"device name with an extension", "aux.txt", std::nullopt},
      {"device name before blanks and an extension", "prn  .png", std::nullopt},
      {"serial port", "COM1", std::nullopt},
      {"printer port with an extension", "lpt9.log", std::nullopt},
      {"serial port in superscript", "COM\xC2\xB9", std::nullopt},
      {"console input", "CONIN$", std::nullopt},
      {"trailing dot", "a.png.", std::nullopt},
      {"trailing blank", "a.png ", std::nullopt},
      {"colon later in the name", "ab:c.png", std::nullopt},
      {"wildcard", "a*.png", std::nullopt},
      {"question mark", "a?.png", std::nullopt},
      {"quote", "a\"b.png", std::nullopt},
      {"angle bracket", "a<b.png", std::nullopt},
      {"pipe", "a|b.png", std::nullopt},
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
