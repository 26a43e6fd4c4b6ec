#include "platform/objectstore/url.h"

#include <fmt/format.h>

namespace arkvale::objectstore {
namespace {

constexpr size_t kMaxKeyBytes = 1024;

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool isUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string escape(std::string_view text, bool keepSlash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (isUnreserved(c) || (keepSlash && c == '/')) {
      out += c;
    } else {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

}  // namespace

bool IsObjectURL(std::string_view path) { return path.starts_with("s3://"); }

Result<ObjectURL> ParseObjectURL(std::string_view url) {
  auto bad = [&](std::string_view why) {
    // The URL is shown with its control characters escaped, as it may come from anywhere.
    std::string shown;
    for (char c : url) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        shown += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
      } else {
        shown += c;
      }
    }
    return Status::Errorf("invalid object URL \"{}\": {}", shown, why);
  };
  if (!IsObjectURL(url)) return bad("it must begin with s3://");
  std::string_view rest = url.substr(5);
  const size_t slash = rest.find('/');
  ObjectURL out;
  out.bucket = std::string(rest.substr(0, slash));
  if (slash != std::string_view::npos) out.key = std::string(rest.substr(slash + 1));
  const std::string& b = out.bucket;
  if (b.empty()) return bad("no bucket name");
  if (b.size() < 3 || b.size() > 63) return bad("a bucket name has 3 to 63 characters");
  for (char c : b) {
    if (!isAlnum(c) && c != '.' && c != '-') {
      return bad("a bucket name holds only lower-case letters, digits, dots and hyphens");
    }
  }
  if (!isAlnum(b.front()) || !isAlnum(b.back())) return bad("a bucket name begins and ends with a letter or digit");
  if (out.key.size() > kMaxKeyBytes) return bad("the key is longer than 1024 bytes");
  for (char c : out.key) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return bad("the key holds a control character");
  }
  return out;
}

Result<ObjectURL> ParseObjectName(std::string_view url) {
  Result<ObjectURL> parsed = ParseObjectURL(url);
  if (!parsed.ok()) return parsed;
  if (parsed->key.empty() || parsed->key.back() == '/') {
    return Status::Errorf("invalid object URL \"{}\": no object name after the bucket", url);
  }
  return parsed;
}

std::string EscapePath(std::string_view key) { return escape(key, true); }

std::string EscapeQuery(std::string_view text) { return escape(text, false); }

}  // namespace arkvale::objectstore
