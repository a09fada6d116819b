#pragma once
// The multipart/form-data body of a file upload: plain fields first, then one file part.

#include <span>
#include <string>
#include <string_view>

namespace ostrel {

struct MultipartField {
  std::string_view name;
  std::string_view value;
};

struct MultipartFile {
  std::string_view part_name;
  std::string_view file_name;
  std::string_view content_type;
  std::string_view bytes;
};

// "multipart/form-data; boundary=<boundary>".
std::string multipart_content_type(std::string_view boundary);

// What goes around a file's bytes in a form: the head (every field as its own part, then the
// file part's header) and the tail (the closing boundary). A body that streams the file from
// disk sends head, the file, tail.
struct MultipartFrame {
  std::string head;
  std::string tail;
};

// The frame of the file part that multipart_body writes around file.bytes (which it ignores).
MultipartFrame multipart_frame(std::string_view boundary, std::span<const MultipartField> fields,
                               const MultipartFile& file);

// Each field as its own part, then the file part, then the closing boundary. Names and the
// file name are written between double quotes with '"', CR and LF percent-encoded (%22, %0D,
// %0A), so no name can end its header line or its quoted text early. The file bytes go as they
// are.
std::string multipart_body(std::string_view boundary, std::span<const MultipartField> fields,
                           const MultipartFile& file);

}  // namespace ostrel
