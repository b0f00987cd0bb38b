#pragma once
// Masking of the random parts of a default status document, so that it can be
// compared with a golden file. Each random text is replaced by its kind and
// the order of its first appearance ("<box-address#2>"), walking objects in
// key order and arrays in order; equal random values get equal masks, so a
// golden also pins which members share one drawn value.

#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

namespace bexlon::mock::testing {

class GoldenMask {
 public:
  nlohmann::json Apply(const nlohmann::json& document) {
    nlohmann::json copy = document;
    Walk(copy, "");
    return copy;
  }

 private:
  void Walk(nlohmann::json& value, const std::string& key) {
    if (value.is_object()) {
      for (auto it = value.begin(); it != value.end(); ++it) Walk(it.value(), it.key());
    } else if (value.is_array()) {
      for (auto& element : value) Walk(element, key);
    } else if (value.is_string()) {
      value = MaskText(value.get<std::string>(), key);
    }
  }

  std::string MaskText(const std::string& text, const std::string& key) {
    static const std::regex kBox("AA[0-9A-F]{4}[0-9A-F]{6}");
    static const std::regex kSerial("MK[0-9]{3}[A-Z][0-9]{2}[A-Z][0-9]{6}");
    static const std::regex kCameraSerial("(MK[0-9]{3}[A-Z][0-9]{2}[A-Z][0-9]{6})\\(Mock camera\\)");
    static const std::regex kUsbId("0x[0-9a-f]{4}");
    std::smatch m;
    if (std::regex_match(text, kBox)) return Token("box-address", text);
    if (std::regex_match(text, kSerial)) return Token("serial-number", text);
    if (std::regex_match(text, m, kCameraSerial)) return Token("serial-number", m[1].str()) + "(Mock camera)";
    if ((key == "vid" || key == "pid") && std::regex_match(text, kUsbId)) return Token("usb-id", text);
    return text;
  }

  std::string Token(const std::string& kind, const std::string& value) {
    auto& seen = seen_[kind];
    auto it = seen.find(value);
    if (it == seen.end()) it = seen.emplace(value, static_cast<int>(seen.size()) + 1).first;
    return "<" + kind + "#" + std::to_string(it->second) + ">";
  }

  std::map<std::string, std::map<std::string, int>> seen_;
};

}  // namespace bexlon::mock::testing
