/*
 * Finds an embedded file by its exact key and returns its bytes as served, or an error naming the
 * key. serve scans the table in order, so the first of two equal keys wins, and passes the match
 * to decode. decode checks the stored bytes against the recorded size before it returns them.
 */
#include "desktop/shell/page_table.hpp"

#include <brotli/decode.h>

#include <array>
#include <cstdint>
#include <utility>

namespace ostrel::desktop {
namespace {

std::expected<std::string, PageError> decode(const EmbeddedFile& file) {
  if (file.encoding == Encoding::Stored) {
    // Surplus stored bytes are cut off at size; with too few, the copy below would read past their
    // end.
    if (file.bytes.size() < file.size)
      return std::unexpected(PageError{PageError::Kind::Damaged, std::string(file.key)});
    return std::string(reinterpret_cast<const char*>(file.bytes.data()), file.size);
  }
  std::string out(file.size, '\0');
  // Goes in as the room in out and comes back as the bytes written: a stream longer than size
  // fails, a shorter one succeeds and is caught by the comparison.
  std::size_t decoded = out.size();
  // An empty page is stored as one placeholder byte that is no Brotli stream.
  if (file.size == 0) return out;
  if (BrotliDecoderDecompress(file.bytes.size(), file.bytes.data(), &decoded,
                              reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != file.size) {
    return std::unexpected(PageError{PageError::Kind::Damaged, std::string(file.key)});
  }
  return out;
}

}  // namespace

std::string PageError::message() const {
  switch (kind) {
    case Kind::NotFound:
      return "找不到 " + key;
    case Kind::Damaged:
      return "内嵌文件已损坏：" + key;
  }
  return key;
}

std::expected<std::string, PageError> PageTable::serve(std::string_view key) const {
  for (const EmbeddedFile& file : files_) {
    if (file.key == key) return decode(file);
  }
  return std::unexpected(PageError{PageError::Kind::NotFound, std::string(key)});
}

std::string_view content_type_for(std::string_view key) {
  constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
  }};
  // Case matters: "/a.PNG" matches no entry and gets the octet-stream type.
  for (auto [extension, type] : kTypes) {
    if (key.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

}  // namespace ostrel::desktop
