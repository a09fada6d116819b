#include "http/multipart.hpp"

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

MultipartFrame multipart_frame(std::string_view boundary, std::span<const MultipartField> fields,
                               const MultipartFile& file) {
  MultipartFrame frame;
  std::string& head = frame.head;
  for (const auto& field : fields) {
    open_part(head, boundary, field.name);
    head += "\r\n\r\n";
    head += field.value;
    head += "\r\n";
  }
  open_part(head, boundary, file.part_name);
  head += "; filename=";
  head += quoted(file.file_name);
  head += "\r\nContent-Type: ";
  head += file.content_type;
  head += "\r\n\r\n";
  frame.tail = "\r\n--" + std::string(boundary) + "--\r\n";
  return frame;
}

std::string multipart_body(std::string_view boundary, std::span<const MultipartField> fields,
                           const MultipartFile& file) {
  auto frame = multipart_frame(boundary, fields, file);
  std::string body;
  body.reserve(frame.head.size() + file.bytes.size() + frame.tail.size());
  body += frame.head;
  body += file.bytes;
  body += frame.tail;
  return body;
}

}  // namespace ostrel
