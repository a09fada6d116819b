#include "runtime/multipart.hpp"

namespace ostrel {
namespace {

// The quoted text of a form-data header stays one quoted text on one line, whatever the name
// holds: the three characters that could end it are written as browsers write them.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "%22"; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

void open_part(std::string& body, std::string_view boundary, std::string_view name) {
  body += "--";
  body += boundary;
  body += "\r\nContent-Disposition: form-data; name=";
  body += quoted(name);
}

}  // namespace

std::string multipart_content_type(std::string_view boundary) {
  return "multipart/form-data; boundary=" + std::string(boundary);
}

std::string multipart_body(std::string_view boundary, std::span<const MultipartField> fields,
                           const MultipartFile& file) {
  std::string body;
  body.reserve(file.bytes.size() + 256);
  for (const auto& field : fields) {
    open_part(body, boundary, field.name);
    body += "\r\n\r\n";
    body += field.value;
    body += "\r\n";
  }
  open_part(body, boundary, file.part_name);
  body += "; filename=";
  body += quoted(file.file_name);
  body += "\r\nContent-Type: ";
  body += file.content_type;
  body += "\r\n\r\n";
  body += file.bytes;
  body += "\r\n--";
  body += boundary;
  body += "--\r\n";
  return body;
}

}  // namespace ostrel
