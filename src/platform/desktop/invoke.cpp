#include "platform/desktop/invoke.h"

#include "common/text.h"

namespace zl {

InvokeResolver::InvokeResolver(InvokeResponder responder) : responder_(std::move(responder)) {}

InvokeResolver::~InvokeResolver() {
  if (!answered_.load()) answer({false, "command was dropped without an answer"});
}

bool InvokeResolver::answer(InvokeAnswer a) {
  bool expected = false;
  if (!answered_.compare_exchange_strong(expected, true)) return false;
  if (responder_) {
    try {
      responder_(std::move(a));
    } catch (...) {
    }
  }
  return true;
}

bool InvokeResolver::resolve_json(std::string json_text) { return answer({true, std::move(json_text)}); }

bool InvokeResolver::resolve_bytes(std::string bytes) { return answer({true, std::move(bytes), true}); }

bool InvokeResolver::reject(std::string text) { return answer({false, std::move(text)}); }

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

Result<Invocation> make_invocation(std::string command, std::string body, std::string_view content_type,
                                   std::string_view args_header, std::string_view binary_key_header) {
  Invocation inv;
  inv.command = std::move(command);
  std::string_view type = trim_unicode_whitespace(content_type.substr(0, content_type.find(';')));
  bool binary = ascii_iequals(type, "application/octet-stream");
  if (binary) {
    inv.bytes = std::move(body);
    if (binary_key_header.empty()) {
      inv.raw_body = true;
      inv.args = Json::object();
    } else {
      inv.binary_key = percent_decode(binary_key_header);
      if (!args_header.empty()) {
        auto parsed =
            parse_json_keeping_last(percent_decode(args_header), inv.duplicate_keys, &inv.wide_integers);
        if (!parsed) return fail("invalid IPC arguments: " + parsed.error());
        inv.args = std::move(*parsed);
      }
    }
    return inv;
  }
  if (trim_unicode_whitespace(body).empty()) {
    inv.args = Json::object();
    return inv;
  }
  auto parsed = parse_json_keeping_last(body, inv.duplicate_keys, &inv.wide_integers);
  if (!parsed) return fail("invalid IPC arguments: " + parsed.error());
  inv.args = std::move(*parsed);
  return inv;
}

}  // namespace zl
