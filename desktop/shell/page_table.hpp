#pragma once
// The table of embedded files the shell serves: looked up by key and decoded on each request.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "desktop/shell/embedded.hpp"

namespace ostrel::desktop {

struct PageError {
  enum class Kind {
    NotFound,  // no file under that key
    Damaged,   // the stored bytes do not decode to the size recorded at build time
  };

  Kind kind = Kind::NotFound;
  std::string key;

  // "找不到 /x.html" or "内嵌文件已损坏：/index.html".
  std::string message() const;

  bool operator==(const PageError&) const = default;
};

class PageTable {
 public:
  PageTable() = default;
  explicit PageTable(std::span<const EmbeddedFile> files) : files_(files) {}

  // The file's bytes as served. Keys are compared exactly: "/index.html", not "index.html".
  std::expected<std::string, PageError> serve(std::string_view key) const;

  std::span<const EmbeddedFile> files() const { return files_; }

 private:
  std::span<const EmbeddedFile> files_;
};

// The Content-Type a key is served with, from its extension; text is always UTF-8.
std::string_view content_type_for(std::string_view key);

}  // namespace ostrel::desktop
