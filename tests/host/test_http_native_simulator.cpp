// http_native against the controller simulator (tools/controller-sim), a Node program written
// apart from the host: the request text, headers, answer shape and certificate pinning of one
// side are checked by the other, over plain HTTP on port 80 and over HTTPS.

#include "commands/http_native.hpp"
#include "support/controller_simulator.hpp"
#include "support/run_task.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace tessary {
namespace {

using nlohmann::json;
using test::ControllerSimulator;
using test::run_task;

// SHA-256 of "admin", the simulator's default password.
constexpr const char* kAdminHash = "8c6976e5b5410415bde908bd4dee15dfb167a9c873fc4bb8a81f6f2ab448a918";

// The fixture starts a simulator with two controllers on their own loopback addresses. The second
// is configured with apiLevel 2 and a redirect for /logout, and SetUp requires both to have an
// HTTPS port and to serve plain HTTP on port 80.
class HttpNativeAgainstSimulator : public ::testing::Test {
protected:
    void SetUp() override {
        sim_ = ControllerSimulator::start({
            {test::own_loopback_address(1), "https=0", ""},
            {test::own_loopback_address(2), "https=0",
             R"({"identity":{"apiLevel":2},"redirect":{"paths":["/logout"]}})"},
        });
        current_ = sim_->controllers()[0];
        older_ = sim_->controllers()[1];
        ASSERT_TRUE(current_.https_port && older_.https_port);
        ASSERT_EQ(current_.http_port, 80);
    }

    // Every call here gets a 5 s time-out, whatever the arguments held before.
    static json call(HttpNativeArgs args) {
        args.timeout_secs = 5;
        return run_task(http_native(std::move(args)));
    }

    // Builds a plain HTTP request with no token, origin or body; over_tls turns it into an HTTPS
    // one.
    static HttpNativeArgs request(const test::SimulatedController& c, std::string method, std::string path) {
        HttpNativeArgs args;
        args.ip = c.address;
        args.method = std::move(method);
        args.path = std::move(path);
        return args;
    }

    // Keeps method, path, body and headers and only moves the request to the controller's HTTPS
    // port, with an optional pin.
    static HttpNativeArgs over_tls(HttpNativeArgs args, const test::SimulatedController& c,
                                   std::optional<std::string> pin = std::nullopt) {
        args.https_port = c.https_port;
        args.pin = std::move(pin);
        return args;
    }

    // How many requests the simulator has logged from its HTTPS listener.
    std::size_t https_requests(int id) const {
        // Reads one controller's state through the simulator's control interface and counts the
        // logged requests whose listener is "https".
        const json state = sim_->control("GET", "/controllers/" + std::to_string(id));
        return static_cast<std::size_t>(std::count_if(state.at("requests").begin(), state.at("requests").end(),
                                                      [](const json& r) { return r.at("listener") == "https"; }));
    }

    std::unique_ptr<ControllerSimulator> sim_;
    test::SimulatedController current_;
    test::SimulatedController older_;
};

// Lists the object's keys; nlohmann::json keeps them sorted, so the expected vectors are in
// alphabetical order.
std::vector<std::string> members(const json& object) {
    std::vector<std::string> names;
    for (const auto& item : object.items()) names.push_back(item.key());
    return names;
}

// Over plain HTTP the answer holds exactly body and status. A JSON page is parsed, while an HTML
// page comes back as raw text with its trailing white space trimmed.
TEST_F(HttpNativeAgainstSimulator, PlainHttpAnswersCarryBodyAndStatusOnly) {
    const json version = call(request(current_, "GET", "/dynamic/version"));
    EXPECT_EQ(members(version), (std::vector<std::string>{"body", "status"}));
    EXPECT_EQ(version.at("status"), 200);
    EXPECT_EQ(version.at("body").at("mac"), "02:00:00:00:00:01");
    EXPECT_EQ(version.at("body").at("apiLevel"), 3);
    EXPECT_EQ(version.at("body").at("httpsPort"), *current_.https_port);

    const json page = call(request(current_, "GET", "/webserver.html"));
    EXPECT_EQ(page.at("status"), 200);
    ASSERT_EQ(members(page.at("body")), std::vector<std::string>{"raw"});
    const std::string raw = page.at("body").at("raw").get<std::string>();
    EXPECT_NE(raw.find("<html"), std::string::npos);
    EXPECT_FALSE(std::isspace(static_cast<unsigned char>(raw.back())));
}

// Without Origin the login challenge is refused with 403. With origin set, the same request
// succeeds over HTTP and also over HTTPS, where the Origin scheme becomes https.
TEST_F(HttpNativeAgainstSimulator, OriginHeaderIsTheOneTheControllerAccepts) {
    auto challenge = request(current_, "POST", "/login/challenge");
    challenge.body_json = R"({"name":"admin"})";
    const json refused = call(challenge);
    EXPECT_EQ(refused.at("status"), 403);  // from API level 2 on, a login needs an Origin

    challenge.origin = true;
    const json plain = call(challenge);
    EXPECT_EQ(plain.at("status"), 200);
    EXPECT_EQ(plain.at("body").at("resp"), "challenge");

    const json secure = call(over_tls(challenge, current_));
    EXPECT_EQ(secure.at("status"), 200);
    EXPECT_EQ(secure.at("body").at("resp"), "challenge");
}

// Logs in to the older controller over HTTPS to get a token. The test then shows /dynamic/config
// is refused without it and served once the token is sent in its header.
TEST_F(HttpNativeAgainstSimulator, SessionTokenTravelsInItsHeader) {
    auto login = over_tls(request(older_, "POST", "/login"), older_);
    login.body_json = std::string(R"({"name":"admin","pass":")") + kAdminHash + R"("})";
    login.origin = true;
    const json ok = call(login);
    ASSERT_EQ(ok.at("body").at("resp"), "ok") << ok.dump();
    const std::string token = ok.at("body").at("token").get<std::string>();

    auto config = over_tls(request(older_, "GET", "/dynamic/config"), older_);
    EXPECT_NE(call(config).at("status"), 200);  // guarded: HTTPS controllers need a session
    config.token = token;
    const json answer = call(config);
    EXPECT_EQ(answer.at("status"), 200);
    EXPECT_TRUE(answer.at("body").contains("netmask")) << answer.dump();
}

// The 302 from /logout comes back as it is, with location pointing at the controller's HTTPS port;
// nothing in the answer suggests it was followed.
TEST_F(HttpNativeAgainstSimulator, RedirectIsReportedWithItsLocationAndNotFollowed) {
    auto logout = request(older_, "POST", "/logout");
    logout.body_json = "{}";
    const json answer = call(logout);
    EXPECT_EQ(members(answer), (std::vector<std::string>{"body", "location", "status"}));
    EXPECT_EQ(answer.at("status"), 302);
    EXPECT_EQ(answer.at("location"),
              "https://" + older_.address + ":" + std::to_string(*older_.https_port) + "/logout");
}

// First contact reports the fingerprint as the pin, and an upper-case pin padded with spaces still
// matches. After renew_certificate, the old pin yields pinMismatch with the new fingerprint and no
// request logged on the HTTPS listener, and pinning the new fingerprint then works.
TEST_F(HttpNativeAgainstSimulator, HttpsReportsThePinAndRefusesAChangedCertificate) {
    const auto version = request(current_, "GET", "/dynamic/version");

    const json first = call(over_tls(version, current_));
    EXPECT_EQ(members(first), (std::vector<std::string>{"body", "pin", "status"}));
    EXPECT_EQ(first.at("status"), 200);
    EXPECT_EQ(first.at("pin"), current_.fingerprint);
    EXPECT_EQ(first.at("body").at("mac"), "02:00:00:00:00:01");

    std::string upper = current_.fingerprint;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
    const json pinned = call(over_tls(version, current_, "  " + upper + " "));
    EXPECT_EQ(pinned.at("status"), 200);
    EXPECT_EQ(pinned.at("pin"), current_.fingerprint);

    const std::string renewed = sim_->renew_certificate(current_.id);
    ASSERT_NE(renewed, current_.fingerprint);
    const std::size_t before = https_requests(current_.id);
    const json mismatch = call(over_tls(version, current_, current_.fingerprint));
    EXPECT_EQ(mismatch.dump(), json({{"body", nullptr}, {"pinMismatch", renewed}, {"status", 0}}).dump());
    EXPECT_EQ(https_requests(current_.id), before) << "a request went over the refused connection";

    const json trusted = call(over_tls(version, current_, renewed));
    EXPECT_EQ(trusted.at("status"), 200);
    EXPECT_EQ(trusted.at("pin"), renewed);
}

}  // namespace
}  // namespace tessary
