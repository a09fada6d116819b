#pragma once
// White space as Unicode counts it (the White_Space property), not only ASCII's: texts from
// the page and from local servers may carry no-break or ideographic spaces around them.

#include <string_view>

namespace ostrel::desktop {

// The UTF-8 text without the White_Space characters at both ends: U+0009 to U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
// Zero-width characters and the byte-order mark are not white space and stay.
std::string_view trim_white_space(std::string_view text);

}  // namespace ostrel::desktop
