#include "lib/activate.hpp"
#include "lib/context_thread.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <stdexcept>

namespace tessary {
namespace {

class FakeWindow : public shell::WebviewWindow {
public:
    explicit FakeWindow(bool fail) : fail_(fail) {}
    std::string label() const override { return "main"; }
    bool unminimize() override { return step("unminimize"); }
    bool show() override { return step("show"); }
    bool set_focus() override { return step("focus"); }
    std::vector<std::string> steps;

private:
    bool step(const char* s) {
        steps.push_back(s);
        return !fail_;
    }
    bool fail_;
};

class FakeApp : public shell::Application {
public:
    std::vector<std::pair<std::string, shell::WebviewWindow*>> webview_windows() override { return windows; }
    std::vector<std::pair<std::string, shell::WebviewWindow*>> windows;
};

TEST(ActivateExistingInstance, RestoresShowsAndFocusesEvenWhenStepsFail) {
    for (bool fail : {false, true}) {
        FakeWindow w(fail);
        FakeApp app;
        app.windows = {{"main", &w}};
        activate_existing_instance(app, {"--flag", "x"}, "/somewhere");
        EXPECT_EQ(w.steps, (std::vector<std::string>{"unminimize", "show", "focus"}));
    }
    FakeApp empty;
    activate_existing_instance(empty, {}, "");  // no window yet: nothing happens
}

TEST(ContextThread, BuildsOnANamedThreadWithAnEightMebibyteStack) {
    std::size_t stack = 0;
    std::string name;
    auto result = build_context_on_thread(
        [&](EmbeddedAssets assets) {
            pthread_attr_t attr;
            pthread_getattr_np(pthread_self(), &attr);
            pthread_attr_getstacksize(&attr, &stack);
            pthread_attr_destroy(&attr);
            char buf[32] = {};
            pthread_getname_np(pthread_self(), buf, sizeof buf);
            name = buf;
            AppContext c;
            c.package.product_name = "built";
            c.assets = std::move(assets);
            return c;
        },
        EmbeddedAssets());
    ASSERT_TRUE(std::holds_alternative<AppContext>(result));
    EXPECT_EQ(std::get<AppContext>(result).package.product_name, "built");
    EXPECT_GE(stack, kContextThreadStack);
    EXPECT_EQ(name, "app-context");
}

TEST(ContextThread, ReportsAFailedBuildAndAThreadThatCannotBeMade) {
    auto failed = build_context_on_thread([](EmbeddedAssets) -> AppContext { throw std::runtime_error("x"); },
                                          EmbeddedAssets());
    ASSERT_TRUE(std::holds_alternative<ContextThreadFailure>(failed));
    EXPECT_FALSE(std::get<ContextThreadFailure>(failed).thread_not_created);

    // A stack size the system refuses stands in for a thread that cannot be created.
    auto no_thread = build_context_on_thread([](EmbeddedAssets) { return AppContext{}; }, EmbeddedAssets(), 1);
    ASSERT_TRUE(std::holds_alternative<ContextThreadFailure>(no_thread));
    EXPECT_TRUE(std::get<ContextThreadFailure>(no_thread).thread_not_created);
    EXPECT_FALSE(std::get<ContextThreadFailure>(no_thread).description.empty());
}

}  // namespace
}  // namespace tessary
