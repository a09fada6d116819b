#pragma once
// A failure on its way to the top of the program: the component's own error text and the
// context texts added by each caller, outermost first.

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace ostrel {

class Failure {
 public:
  explicit Failure(std::string text) { chain_.push_back(std::move(text)); }

  // Any component error with a message() display text.
  template <class E>
    requires requires(const E& e) { std::string(e.message()); }
  static Failure from(const E& error) {
    return Failure(std::string(error.message()));
  }

  // Wraps the failure in one more context text, which becomes the outermost.
  Failure context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }

  const std::vector<std::string>& chain() const { return chain_; }

  // The outermost text alone.
  const std::string& message() const { return chain_.front(); }

  // Every text of the chain, outermost first, joined with ": ".
  std::string alternate() const {
    std::string out;
    for (const auto& text : chain_) {
      if (!out.empty()) out += ": ";
      out += text;
    }
    return out;
  }

 private:
  std::vector<std::string> chain_;
};

template <class T>
using Result = std::expected<T, Failure>;

}  // namespace ostrel
