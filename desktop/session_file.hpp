#pragma once
// session.json: the owner's hub login token, kept protected at rest (desktop/protect.hpp), and the
// three page commands that keep it. A plain {"token": "..."} file is still read, then resealed.
//
// The commands give their replies typed; the command table sends them to the page as JSON:
// nothing as null, a token as a JSON string.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::desktop {

// Protects the token and replaces session.json with the protected form (owner-only). The error
// is the text of the failed step: the data folder's, the data protection's, or the system's
// reason the file could not be written (without the path).
std::expected<void, std::string> save_token(std::string_view token);

// The stored token, or nothing when there is none that can be read: no data folder, no file, a
// protected form that does not open, a plain form that is not an object with a text under
// "token". An empty token is a token. A plain file that reads is rewritten protected.
std::optional<std::string> load_token();

// Removes session.json; nothing about it can fail for the page.
void clear_token();

// The token of the plain form, if the bytes are one: an object whose "token" is a JSON string.
std::optional<std::string> plain_session_token(std::string_view bytes);

}  // namespace ostrel::desktop
