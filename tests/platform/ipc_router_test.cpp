#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/desktop/ipc_router.h"

namespace zl {
namespace {

class IpcRouterTest : public ::testing::Test {
 protected:
  struct Answers {
    std::mutex mutex;
    std::vector<InvokeAnswer> list;
  };

  // Routes one call and answers everything that came back for it.
  std::vector<InvokeAnswer> call(std::string command, std::string window = "main", bool local = true) {
    auto answers = std::make_shared<Answers>();
    Invocation inv;
    inv.command = std::move(command);
    inv.window_label = std::move(window);
    inv.local = local;
    inv.resolver = std::make_shared<InvokeResolver>([answers](InvokeAnswer a) {
      std::lock_guard<std::mutex> lock(answers->mutex);
      answers->list.push_back(std::move(a));
    });
    router_.handle(std::move(inv));
    inv = Invocation{};  // the caller lets go, as the scheme handler does
    for (auto& t : threads_) t.join();
    threads_.clear();
    std::lock_guard<std::mutex> lock(answers->mutex);
    return answers->list;
  }

  // Expects exactly one answer and gives its text.
  static std::string only(const std::vector<InvokeAnswer>& answers, bool ok) {
    EXPECT_EQ(answers.size(), 1u);
    if (answers.empty()) return "<none>";
    EXPECT_EQ(answers[0].ok, ok) << answers[0].body;
    return answers[0].body;
  }

  IpcRouter router_;
  std::vector<std::string> ran_;
  std::vector<std::thread> threads_;
};

TEST_F(IpcRouterTest, PluginCommandsNeedAGrantAndARegisteredPlugin) {
  std::vector<std::string> checked;
  router_.set_capability_check([&](std::string_view key, std::string_view label, bool local) {
    checked.push_back(std::string(key) + "@" + std::string(label) + (local ? "" : "!remote"));
    return label == "main" && local;
  });
  router_.register_plugin_command("plugin:a|run", [&](Invocation&& inv) {
    ran_.push_back(inv.command);
    inv.resolver->resolve(inv.window_label);
  });
  // A same-named extra never stands in for a missing plug-in command.
  router_.register_extra_command("plugin:a|missing", [&](Invocation&& inv) {
    ran_.push_back("extra");
    inv.resolver->resolve(nullptr);
  });

  EXPECT_EQ(only(call("plugin:a|run"), true), "\"main\"");
  EXPECT_EQ(only(call("plugin:a|run", "other"), false), "plugin:a|run not allowed on window \"other\"");
  EXPECT_EQ(only(call("plugin:a|run", "main", false), false), "plugin:a|run not allowed on window \"main\"");
  EXPECT_EQ(only(call("plugin:a|missing"), false), "plugin:a|missing is not available on this platform");
  EXPECT_EQ(ran_, std::vector<std::string>{"plugin:a|run"});
  EXPECT_EQ(checked, (std::vector<std::string>{"plugin:a|run@main", "plugin:a|run@other",
                                               "plugin:a|run@main!remote", "plugin:a|missing@main"}));
}

TEST_F(IpcRouterTest, WithoutACapabilityCheckNoPluginCommandRuns) {
  router_.register_plugin_command("plugin:a|run", [&](Invocation&& inv) {
    ran_.push_back("plugin");
    inv.resolver->resolve(nullptr);
  });
  EXPECT_EQ(only(call("plugin:a|run"), false), "plugin:a|run not allowed on window \"main\"");
  EXPECT_TRUE(ran_.empty());
}

TEST_F(IpcRouterTest, OtherNamesGoToExtrasThenTheHandler) {
  // Application commands never pass the plug-in check.
  router_.set_capability_check([](std::string_view, std::string_view, bool) { return false; });
  EXPECT_EQ(only(call("anything"), false), "Command anything not found") << "no handler yet";

  router_.register_extra_command("ping", [&](Invocation&& inv) {
    ran_.push_back("extra:" + inv.command);
    inv.resolver->resolve(std::string("pong"));
  });
  // A plain name registered as a plug-in command is not reachable as one.
  router_.register_plugin_command("hide", [&](Invocation&& inv) {
    ran_.push_back("plugin:hide");
    inv.resolver->resolve(nullptr);
  });
  router_.set_command_handler([&](Invocation&& inv) {
    ran_.push_back("handler:" + inv.command);
    if (inv.command != "known") return false;
    inv.resolver->resolve(nullptr);
    return true;
  });

  EXPECT_EQ(only(call("ping", "other", false), true), "\"pong\"");
  EXPECT_EQ(only(call("known"), true), "null");
  EXPECT_EQ(only(call("unknown"), false), "Command unknown not found");
  EXPECT_EQ(only(call("hide"), false), "Command hide not found");
  EXPECT_EQ(ran_,
            (std::vector<std::string>{"extra:ping", "handler:known", "handler:unknown", "handler:hide"}));
}

TEST_F(IpcRouterTest, ThrowingCommandsAreRejectedOnce) {
  router_.set_capability_check([](std::string_view, std::string_view, bool) { return true; });
  router_.register_plugin_command("plugin:a|boom",
                                  [](Invocation&&) { throw std::runtime_error("plugin boom"); });
  router_.register_extra_command("extra_boom", [](Invocation&&) { throw std::logic_error("extra boom"); });
  router_.set_command_handler([](Invocation&& inv) -> bool {
    if (inv.command == "odd") throw 42;
    if (inv.command == "after") {
      inv.resolver->resolve(1);
      throw std::runtime_error("too late");
    }
    throw std::runtime_error("handler boom");
  });

  EXPECT_EQ(only(call("plugin:a|boom"), false), "command failed: plugin boom");
  EXPECT_EQ(only(call("extra_boom"), false), "command failed: extra boom");
  EXPECT_EQ(only(call("cmd"), false), "command failed: handler boom");
  EXPECT_EQ(only(call("odd"), false), "command failed");
  EXPECT_EQ(only(call("after"), true), "1");
}

TEST_F(IpcRouterTest, UnansweredOrLateCommandsAreAnsweredExactlyOnce) {
  router_.set_capability_check([](std::string_view, std::string_view, bool) { return true; });
  router_.register_plugin_command("plugin:a|silent", [](Invocation&&) {});
  router_.set_command_handler([&](Invocation&& inv) {
    if (inv.command == "later") {
      // Answered from another thread after the router returned.
      threads_.emplace_back(
          [kept = std::move(inv)]() mutable { kept.resolver->resolve(std::string("done")); });
    }
    return true;  // handled, whether or not it answered
  });

  EXPECT_EQ(only(call("plugin:a|silent"), false), "command was dropped without an answer");
  EXPECT_EQ(only(call("forgot"), false), "command was dropped without an answer");
  EXPECT_EQ(only(call("later"), true), "\"done\"");
}

}  // namespace
}  // namespace zl
