/*
 * Turns a page request into an Invocation and lets its call be answered at most once.
 * make_invocation checks both sizes first, then sorts the request into a raw body, one binary
 * argument beside JSON arguments, or plain JSON. The resolve and reject calls and the destructor
 * all end in answer, where one atomic flag picks the winner.
 */
#include "platform/desktop/invoke.h"

#include <fmt/format.h>

#include "common/text.h"

namespace zl {

InvokeResolver::InvokeResolver(InvokeResponder responder) : responder_(std::move(responder)) {}

InvokeResolver::~InvokeResolver() {
  if (!answered_.load()) answer({false, "command was dropped without an answer"});
}

bool InvokeResolver::answer(InvokeAnswer a) {
  bool expected = false;
  // Of several threads answering together, exactly one swaps false to true; the others return
  // false and leave the responder alone.
  if (!answered_.compare_exchange_strong(expected, true)) return false;
  if (responder_) {
    // An exception must not escape: answer also runs from the destructor, where it would end the
    // program. The call still counts as answered.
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
    // An escape needs two more characters, and a malformed one is copied as it stands: "%41" gives
    // "A", while "%4" and "%zz" stay unchanged.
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

namespace {

bool is_binary_type(std::string_view content_type) {
  // Parameters after a semicolon are dropped; without one, find gives npos and substr takes the
  // whole text.
  std::string_view type = trim_unicode_whitespace(content_type.substr(0, content_type.find(';')));
  return ascii_iequals(type, "application/octet-stream");
}

}  // namespace

std::size_t ipc_body_limit(std::string_view content_type) {
  return is_binary_type(content_type) ? IPC_MAX_BINARY_BODY : IPC_MAX_JSON_BODY;
}

std::string ipc_body_too_large_text(std::string_view content_type) {
  return fmt::format("IPC body too large: at most {} bytes for a {} body", ipc_body_limit(content_type),
                     is_binary_type(content_type) ? "binary" : "JSON");
}

Status check_ipc_body_size(std::size_t size, std::string_view content_type) {
  if (size <= ipc_body_limit(content_type)) return {};
  return fail(ipc_body_too_large_text(content_type));
}

Status check_ipc_args_size(std::size_t args_size) {
  if (args_size <= IPC_MAX_ARGS_HEADER) return {};
  return fail(
      fmt::format("IPC arguments too large: at most {} bytes beside a binary body", IPC_MAX_ARGS_HEADER));
}

Result<Invocation> make_invocation(std::string command, std::string body, std::string_view content_type,
                                   std::string_view args_header, std::string_view binary_key_header) {
  if (auto ok = check_ipc_body_size(body.size(), content_type); !ok) return fail(ok.error());
  // The header is measured while still percent-encoded, so an escaped byte counts as three.
  if (auto ok = check_ipc_args_size(args_header.size()); !ok) return fail(ok.error());
  Invocation inv;
  inv.command = std::move(command);
  bool binary = is_binary_type(content_type);
  if (binary) {
    inv.bytes = std::move(body);
    // The key header decides the shape: without it the body is the whole input and args_header
    // goes unread; with it the body is one named argument.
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
  // A blank body means a call without arguments, not a JSON syntax error.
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
