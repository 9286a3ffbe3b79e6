/*
 * Runs the page's request command: it settles the time-out and the extra headers, then sends one
 * request either over pinned TLS, when an HTTPS port is given, or over plain TCP, and shapes the
 * parsed response into a JSON object. Both routes share ordinary_answer and body_value; only the
 * TLS route adds the certificate pin or reports a pin mismatch. A failed connect or write gives
 * JSON null.
 */
#include "commands/http_native.hpp"

#include "commands/plain_http.hpp"
#include "tls/pinned_tls.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"


#include <chrono>
#include <variant>

namespace tessary {

namespace {

nlohmann::json raw(std::string text) {
    return nlohmann::json{{"raw", std::move(text)}};
}

// Keys are set here in any order, but nlohmann::json sorts object keys, so the answer reads body,
// location, pin, status; location and pin appear only when present, and status is 0 when the head
// was incomplete or had no valid code.
nlohmann::json ordinary_answer(const ParsedResponse& response, const std::optional<std::string>& pin) {
    nlohmann::json answer = nlohmann::json::object();
    answer["body"] = body_value(response.body);
    // Header text is lossily decoded already; decoding again keeps the writer safe regardless.
    if (response.location) answer["location"] = utf8_lossy(*response.location);
    if (pin) answer["pin"] = *pin;
    answer["status"] = response.status;
    return answer;
}

awaitable<nlohmann::json> over_tls(HttpNativeArgs args, ExtraHeaders headers, std::uint64_t timeout_secs) {
    const Clock::time_point ceiling = exchange_ceiling(timeout_secs);
    auto connect = connect_pinned_tls(args.ip, *args.https_port, args.pin, std::chrono::seconds(timeout_secs));
    PinnedTlsResult result = co_await std::move(connect);
    // A failed connect with no mismatch value means no exchange took place; a mismatch still
    // yields an object, with a null body and status 0, carrying the mismatch under pinMismatch.
    if (auto* failure = std::get_if<TlsConnectFailure>(&result)) {
        if (!failure->mismatch) co_return nullptr;
        nlohmann::json mismatch = nlohmann::json::object();
        mismatch["body"] = nullptr;
        mismatch["pinMismatch"] = *failure->mismatch;
        mismatch["status"] = 0;
        co_return mismatch;
    }
    // pinned is a reference into result, so it stays valid only until result is reassigned below.
    auto& pinned = std::get<PinnedTlsStream>(result);

    const std::string request = build_http_request(args.ip, args.path, args.method, headers, args.body_json);
    // No time-out of its own on the write, only the exchange's ceiling; and no half-close: the
    // connection stays open for the answer.
    bool write_failed = false;
    {
        SocketDeadline write_deadline(pinned.stream().lowest_layer());
        write_deadline.start(ceiling);
        auto write = pinned.stream().write_all(asio::buffer(request));
        write_failed = static_cast<bool>(co_await std::move(write));
    }
    if (write_failed) co_return nullptr;  // the stream and its slot go with the frame

    auto read = read_http_response(pinned.stream(), timeout_secs, ceiling);
    const Bytes received = co_await std::move(read);
    const ParsedResponse response = parse_http_response(received);
    // Taken before result is overwritten, because that destroys the stream pinned refers to.
    const std::optional<std::string> fingerprint = pinned.fingerprint();
    result = TlsConnectFailure{};  // the answer is read and parsed: the slot and the connection go

    co_return ordinary_answer(response, fingerprint);
}

awaitable<nlohmann::json> over_plain(HttpNativeArgs args, ExtraHeaders headers, std::uint64_t timeout_secs) {
    auto exchange = plain_http_exchange(std::move(args.ip), std::move(args.path), std::move(args.method),
                                        std::move(headers), std::move(args.body_json), timeout_secs);
    auto response = co_await std::move(exchange);
    // No pin applies on plain TCP, so this answer never has a pin key.
    if (!response) co_return nullptr;
    co_return ordinary_answer(*response, std::nullopt);
}

}  // namespace

std::uint64_t effective_timeout_secs(std::optional<std::uint64_t> given) {
    if (!given) return kDefaultTimeoutSecs;
    if (*given == 0) return 1;
    return std::min(*given, kMaxTimeoutSecs);
}

ExtraHeaders http_native_headers(const HttpNativeArgs& args) {
    ExtraHeaders headers;
    if (args.token) headers.push_back({"X-Session-Token", *args.token});
    if (args.origin) headers.push_back({"Origin", std::string(args.https_port ? "https" : "http") + "://" + args.ip});
    return headers;
}

// Example: a body of a space, {"a":1} and CR LF gives the object {"a":1}, while a body " ok "
// gives {"raw": "ok"}.
nlohmann::json body_value(std::string_view body) {
    const std::string decoded = utf8_lossy(body);
    std::string text(trim_white_space(decoded));
    if (auto value = parse_json_document(text)) return std::move(*value);
    return raw(std::move(text));
}

awaitable<nlohmann::json> http_native(HttpNativeArgs args) {
    const std::uint64_t timeout_secs = effective_timeout_secs(args.timeout_secs);
    // Built while args is still whole, since each route then takes args by move.
    ExtraHeaders headers = http_native_headers(args);
    if (args.https_port) {
        auto tls = over_tls(std::move(args), std::move(headers), timeout_secs);
        co_return co_await std::move(tls);
    }
    auto plain = over_plain(std::move(args), std::move(headers), timeout_secs);
    co_return co_await std::move(plain);
}

}  // namespace tessary
