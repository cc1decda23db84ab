#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/desktop/invoke.h"

namespace zl {
namespace {

struct Answers {
  std::mutex mutex;
  std::vector<InvokeAnswer> list;
  std::vector<InvokeAnswer> take() {
    std::lock_guard<std::mutex> lock(mutex);
    return list;
  }
};

std::shared_ptr<InvokeResolver> recording_resolver(const std::shared_ptr<Answers>& answers) {
  return std::make_shared<InvokeResolver>([answers](InvokeAnswer a) {
    std::lock_guard<std::mutex> lock(answers->mutex);
    answers->list.push_back(std::move(a));
  });
}

TEST(InvokeResolver, AnswersOnceAndRejectsWhenDroppedUnanswered) {
  auto answers = std::make_shared<Answers>();
  {
    auto r = recording_resolver(answers);
    EXPECT_FALSE(r->answered());
    EXPECT_TRUE(r->resolve(Json{{"a", 1}}));
    EXPECT_TRUE(r->answered());
    EXPECT_FALSE(r->reject("late"));
    EXPECT_FALSE(r->resolve_json("2"));
  }  // dropped after answering: nothing more goes back
  auto got = answers->take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].ok);
  EXPECT_EQ(got[0].body, R"({"a":1})");

  auto dropped = std::make_shared<Answers>();
  {
    auto r = recording_resolver(dropped);
    auto second_holder = r;
    r.reset();
    EXPECT_TRUE(dropped->take().empty()) << "still held";
  }
  got = dropped->take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].ok);
  EXPECT_EQ(got[0].body, "command was dropped without an answer");
}

TEST(InvokeResolver, ThrowingResponderStillCountsAsAnswered) {
  InvokeResolver r([](InvokeAnswer) { throw std::runtime_error("page gone"); });
  EXPECT_TRUE(r.reject("x"));
  EXPECT_TRUE(r.answered());
  EXPECT_FALSE(r.resolve_json("null"));
}

TEST(InvokeResolver, RacingThreadsProduceExactlyOneAnswer) {
  for (int round = 0; round < 50; ++round) {
    auto answers = std::make_shared<Answers>();
    auto r = recording_resolver(answers);
    std::atomic<bool> go{false};
    std::atomic<int> winners{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < 8; ++t)
      pool.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        bool won = t % 2 ? r->resolve_json(std::to_string(t)) : r->reject(std::to_string(t));
        if (won) ++winners;
      });
    go = true;
    for (auto& th : pool) th.join();
    r.reset();
    EXPECT_EQ(winners.load(), 1);
    EXPECT_EQ(answers->take().size(), 1u);
  }
}

TEST(MakeInvocation, BodiesAndContentTypes) {
  const std::string binary("\x00\xff{not json", 11);
  struct Case {
    const char* name;
    std::string body;
    std::string content_type, args_header, key_header;
    Json args;
    bool raw;
    std::string bytes, key;
  } cases[] = {
      {"json object", R"({"a":[1,2]})", "application/json", "", "", Json{{"a", {1, 2}}}, false, "", ""},
      {"any json value", "[1, 2]", "application/json", "", "", Json{1, 2}, false, "", ""},
      {"empty body", "", "application/json", "", "", Json::object(), false, "", ""},
      {"blank body", " \r\n\t", "", "", "", Json::object(), false, "", ""},
      {"raw bytes", binary, "application/octet-stream", "", "", Json::object(), true, binary, ""},
      {"type case and parameters", binary, " Application/Octet-Stream; charset=binary", "", "",
       Json::object(), true, binary, ""},
      {"args header ignored without a key", binary, "application/octet-stream", "%7B%22a%22%3A1%7D", "",
       Json::object(), true, binary, ""},
      {"binary argument beside json", binary, "application/octet-stream", "%7B%22name%22%3A%22a%20b%22%7D",
       "file%20data", Json{{"name", "a b"}}, false, binary, "file data"},
      {"binary argument alone", "xyz", "application/octet-stream", "", "data", Json::object(), false, "xyz",
       "data"},
  };
  for (const auto& c : cases) {
    auto inv = make_invocation("cmd", c.body, c.content_type, c.args_header, c.key_header);
    ASSERT_TRUE(inv.has_value()) << c.name << ": " << inv.error();
    EXPECT_EQ(inv->command, "cmd") << c.name;
    EXPECT_EQ(inv->args, c.args) << c.name;
    EXPECT_EQ(inv->raw_body, c.raw) << c.name;
    EXPECT_EQ(inv->bytes, c.bytes) << c.name;
    EXPECT_EQ(inv->binary_key, c.key) << c.name;
  }
}

TEST(MakeInvocation, BadJsonIsRejected) {
  struct Case {
    const char* body;
    const char* content_type;
    const char* args_header;
  } cases[] = {
      {"{", "application/json", ""},
      {"{\"a\":1} x", "text/plain", ""},
      {"bytes", "application/octet-stream", "%7B"},
  };
  for (const auto& c : cases) {
    auto inv = make_invocation("cmd", c.body, c.content_type, c.args_header, *c.args_header ? "k" : "");
    ASSERT_FALSE(inv.has_value()) << c.body;
    EXPECT_TRUE(inv.error().starts_with("invalid IPC arguments: ")) << inv.error();
    EXPECT_GT(inv.error().size(), std::string_view("invalid IPC arguments: ").size()) << "reason is kept";
  }
}

TEST(PercentDecode, Table) {
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},   {"a%20b", "a b"},        {"%41%4a%4A", "AJJ"},
      {"x%41", "xA"},       {"%e4%b8%80", "\u4e00"}, {"%00", std::string(1, '\0')},
      {"%%41", "%A"},       {"a+b", "a+b"},          {"%", "%"},
      {"%4", "%4"},         {"100%", "100%"},        {"%zz%4g", "%zz%4g"},
      {"%2e%2e/x", "../x"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zl
