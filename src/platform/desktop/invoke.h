// One command call from the page: name, argument body and the resolver
// through which exactly one answer goes back.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "platform/desktop/app.h"

namespace zl {

// What went back: a JSON text that resolves the call, or a rejection text.
struct InvokeAnswer {
  bool ok = false;
  std::string body;
  // The body is raw bytes (a file's contents, a picture), not JSON.
  bool binary = false;
};

using InvokeResponder = std::function<void(InvokeAnswer)>;

// Resolver shared by the holder of an invocation; answers at most once, from
// any thread. If every holder lets go without answering, the call is
// rejected so the page's promise never hangs.
class InvokeResolver {
 public:
  explicit InvokeResolver(InvokeResponder responder);
  ~InvokeResolver();
  InvokeResolver(const InvokeResolver&) = delete;
  InvokeResolver& operator=(const InvokeResolver&) = delete;

  // Each returns false when the call was answered already.
  bool resolve_json(std::string json_text);
  bool resolve(const Json& value) { return resolve_json(to_json_text(value)); }
  // Answers a byte list as the raw bytes: pictures never travel as JSON numbers.
  bool resolve_bytes(std::string bytes);
  bool reject(std::string text);
  bool answered() const { return answered_.load(); }

 private:
  bool answer(InvokeAnswer a);
  InvokeResponder responder_;
  std::atomic<bool> answered_{false};
};

struct Invocation {
  std::string command;
  // The JSON argument object (or any JSON value the page sent).
  Json args = Json::object();
  // The whole body was raw bytes instead of an argument object.
  bool raw_body = false;
  // Raw body bytes, or the one binary argument sent beside the JSON.
  std::string bytes;
  // Key of the binary argument; empty when none.
  std::string binary_key;
  // JSON pointers of object members the page sent twice (the last value is
  // kept); record decoders report them.
  std::vector<std::string> duplicate_keys;
  // Integers the page wrote beyond 64 bits (read as floating point), so
  // decoders reject them as out of range rather than as fractions.
  std::vector<WideInteger> wide_integers;
  std::string window_label = MAIN_WINDOW_LABEL;
  // The call came from content the application serves itself.
  bool local = true;
  AppHandlePtr app;
  std::shared_ptr<InvokeResolver> resolver;
};

// What one call may carry, with room to spare over the largest legitimate
// use: a JSON body at most a full screen of widget pixels written as JSON
// numbers (640 x 480 x 4 bytes, some 5 MB of text) or a theme pack's
// configuration (256 KiB); a raw body at most a full screen of widget pixels
// (1,228,800 bytes), a frame (921,600 bytes of RGB888) or a group of HID
// reports (1 MiB); the arguments beside a binary one at most 4,096 report
// lengths (some 20 KB percent-encoded), within the 64 KiB of headers the
// harness's HTTP server takes.
inline constexpr std::size_t IPC_MAX_JSON_BODY = 8 << 20;
inline constexpr std::size_t IPC_MAX_BINARY_BODY = 4 << 20;
inline constexpr std::size_t IPC_MAX_ARGS_HEADER = 48 << 10;

// The most a body of this content type may hold, and the text that refuses
// a larger one.
std::size_t ipc_body_limit(std::string_view content_type);
std::string ipc_body_too_large_text(std::string_view content_type);
// Refuses a body of size bytes (or more) for its content type, and arguments
// beside a binary one of args_size bytes, with a text that says so.
Status check_ipc_body_size(std::size_t size, std::string_view content_type);
Status check_ipc_args_size(std::size_t args_size);

// Builds an invocation from an HTTP-like request: the body, its content type
// and the two optional headers the page's bridge sets. Bodies and argument
// headers beyond the limits above are refused.
Result<Invocation> make_invocation(std::string command, std::string body, std::string_view content_type,
                                   std::string_view args_header, std::string_view binary_key_header);

// Percent-decoding of a URL path segment or header value.
std::string percent_decode(std::string_view text);

}  // namespace zl
