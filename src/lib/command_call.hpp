#pragma once
// One call from the page to a host command, as the dispatcher receives it.

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tessary {

using RawBytes = std::vector<std::uint8_t>;

// The call's arguments: as a rule a JSON value (an object of named arguments); the page may
// also send raw bytes, which every command that reads an argument refuses.
using Payload = std::variant<nlohmann::json, RawBytes>;

// The window the call came from, with the labels of the web views it holds.
struct CallingWindow {
    std::string label;
    std::vector<std::string> webview_labels;

    // Every web view carries the window's own label (a window without web views passes).
    bool is_single_webview_window() const;
};

// What goes back to the page: a JSON text (the promise resolves) or a rejection text.
struct Answer {
    bool ok = true;
    std::string text;

    static Answer value(std::string json_text) { return {true, std::move(json_text)}; }
    static Answer rejection(std::string message) { return {false, std::move(message)}; }
};

// Answers one call exactly once, from any thread. Later answers are dropped.
class Responder {
public:
    using Deliver = std::function<void(Answer)>;

    Responder() = default;
    explicit Responder(Deliver deliver) : state_(std::make_shared<State>(std::move(deliver))) {}

    void resolve(const nlohmann::json& value) const;
    void resolve(const nlohmann::ordered_json& value) const;
    void resolve_json_text(std::string json_text) const { answer(Answer::value(std::move(json_text))); }
    void reject(std::string message) const { answer(Answer::rejection(std::move(message))); }
    void answer(Answer a) const;

    bool answered() const { return !state_ || state_->done.load(); }

private:
    struct State {
        explicit State(Deliver d) : deliver(std::move(d)) {}
        // A call dropped without an answer still ends the page's wait.
        ~State() {
            if (!done.exchange(true) && deliver) deliver(Answer::rejection("the call ended without an answer"));
        }
        Deliver deliver;
        std::atomic<bool> done{false};
    };
    std::shared_ptr<State> state_;
};

struct CommandCall {
    std::string name;
    Payload arguments = nlohmann::json();
    CallingWindow calling_window;
    Responder responder;
};

// JSON text the page can always parse: text that is not UTF-8 is replaced, never thrown on.
std::string to_json_text(const nlohmann::json& value);
std::string to_json_text(const nlohmann::ordered_json& value);

}  // namespace tessary
