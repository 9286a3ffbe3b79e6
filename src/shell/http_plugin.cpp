// The http plug-in: the page's fetch through libsoup, held to the URL scope of the grant that
// allowed it, on the request and on every redirect.

#include "shell/gtk_shell.hpp"

#include "util/text.hpp"

#include <libsoup/soup.h>

namespace tessary::shell {

namespace {

// Serves the page's fetch in three steps over the shell's resource table. fetch checks a request,
// stores it and answers with its id. fetch_send sends it through one libsoup session whose cookie
// jar lives in the app's data folder, and it answers with a second id for the body, which
// fetch_read_body then reads. Redirects are never left to libsoup: on_sent resolves each Location
// itself and starts a new message, and it checks the grant's scopes only when scopeRedirects is
// set. Each SendJob or ReadJob lives on the heap until its last callback deletes it.
constexpr int kMaxRedirects = 10;
constexpr gsize kMaxBody = 16 * 1024 * 1024;
constexpr guint kTimeoutSecs = 30;

// Only a non-negative integer counts. A negative, fractional, string or missing value gives
// nothing, so a rid of -1 or "3" is refused as "?".
std::optional<std::uint64_t> number_of(const nlohmann::json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

// The URL in the normal form the scope is matched against; nothing when it does not parse.
std::optional<std::string> normalise_url(const char* text, GUri* base = nullptr) {
    GError* error = nullptr;
    GUri* uri = base ? g_uri_parse_relative(base, text, G_URI_FLAGS_ENCODED, &error)
                     : g_uri_parse(text, G_URI_FLAGS_ENCODED, &error);
    if (!uri) {
        g_clear_error(&error);
        return std::nullopt;
    }
    const char* scheme = g_uri_get_scheme(uri);
    // Any other scheme, such as file: or data:, yields nothing, so neither the first URL nor a
    // redirect leaves http(s). The comparison ignores case, so HTTP: passes.
    bool web = scheme && (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0);
    char* s = g_uri_to_string(uri);
    std::string out = s;
    g_free(s);
    g_uri_unref(uri);
    if (!web) return std::nullopt;
    return out;
}

std::string scope_refusal(const std::string& url) { return "url not allowed on the configured scope: " + url; }

// A prepared request, kept in the table between fetch and fetch_send. Its scopes come from the
// fetch call, so every redirect is matched against that call's grant, not the send's.
struct FetchRequest : Resource {
    std::string url;
    std::string method = "GET";
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<const CommandScope*> scopes;
    // One cancellable serves every hop of the redirect chain, so cancel or close stops whichever
    // message is in flight.
    GCancellable* cancel = g_cancellable_new();
    bool sent = false;
    ~FetchRequest() override { g_object_unref(cancel); }
    void close() override { g_cancellable_cancel(cancel); }
};

// Owns the stream from soup_session_send_finish and releases it when the last holder lets go;
// close cancels a read in flight.
struct FetchBody : Resource {
    GInputStream* stream = nullptr;
    GCancellable* cancel = g_cancellable_new();
    ~FetchBody() override {
        if (stream) g_object_unref(stream);
        g_object_unref(cancel);
    }
    void close() override { g_cancellable_cancel(cancel); }
};

class HttpPlugin;

// One send across all its redirects: url and method change on each hop, while request keeps what
// the page prepared. redirects counts the hops taken so far.
struct SendJob {
    HttpPlugin* plugin;
    std::shared_ptr<FetchRequest> request;
    Responder responder;
    SoupMessage* message = nullptr;
    std::string url;
    std::string method;
    int redirects = 0;
};

// Holding body keeps the stream alive even if the page closes the id mid-read.
struct ReadJob {
    std::shared_ptr<FetchBody> body;
    Responder responder;
    std::string data;
    char buffer[16384];
};

class HttpPlugin : public Plugin {
public:
    std::string name() const override { return "http"; }

    std::optional<std::string> setup(Application&, const AppContext& context) override {
        const auto& config = context.plugin_config;
        if (config.is_object() && config.contains("http") && config["http"].is_object()) {
            scope_redirects_ = config["http"].value("scopeRedirects", false);
        }
        std::string dir = app_data_dir(context);
        // Mode 0700. A failure ends setup with its message and leaves no session.
        if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return "cannot create " + dir;
        session_ = soup_session_new_with_options("timeout", kTimeoutSecs, "idle-timeout", kTimeoutSecs, nullptr);
        char* jar_path = g_build_filename(dir.c_str(), "cookies.txt", nullptr);
        // FALSE makes the jar writable, so cookies set by responses are kept in cookies.txt across
        // runs and shared by every fetch.
        SoupCookieJar* jar = soup_cookie_jar_text_new(jar_path, FALSE);
        g_free(jar_path);
        soup_session_add_feature(session_, SOUP_SESSION_FEATURE(jar));
        // The session holds its own reference to the jar.
        g_object_unref(jar);
        return std::nullopt;
    }

    // Returns true for the five fetch operations, each of which answers through its responder, now
    // or later; any other operation returns false.
    bool handle(PluginCall& call) override {
        const auto& op = call.operation;
        if (op == "fetch") return fetch(call), true;
        if (op == "fetch_send") return send(call), true;
        if (op == "fetch_read_body") return read_body(call), true;
        if (op == "fetch_cancel") return cancel(call), true;
        if (op == "fetch_cancel_body") return cancel_body(call), true;
        return false;
    }

private:
    // Nothing is sent here. The scope is matched against the normalised URL, but a refusal quotes
    // the URL as the page gave it.
    void fetch(PluginCall& call) {
        const auto& a = call.args;
        if (!a.is_object() || !a.contains("url") || !a["url"].is_string()) {
            call.responder.reject("invalid args `url` for command `fetch`: missing or not a string");
            return;
        }
        std::string given = a["url"].get<std::string>();
        auto url = normalise_url(given.c_str());
        if (!url || !url_in_scopes(call.scopes, *url)) {
            call.responder.reject(scope_refusal(given));
            return;
        }
        auto req = std::make_shared<FetchRequest>();
        req->url = *url;
        req->scopes = call.scopes;
        // A method that is present but not a string is ignored, and GET is kept.
        if (a.contains("method") && a["method"].is_string()) req->method = a["method"].get<std::string>();
        if (!soup_method_ok(req->method)) {
            call.responder.reject("invalid method: " + req->method);
            return;
        }
        if (a.contains("headers") && a["headers"].is_array()) {
            for (const auto& h : a["headers"]) {
                // A malformed pair is skipped silently, while a pair of strings that fails the
                // check rejects the whole fetch.
                if (!h.is_array() || h.size() != 2 || !h[0].is_string() || !h[1].is_string()) continue;
                auto name = h[0].get<std::string>();
                auto value = h[1].get<std::string>();
                // A header the page names can never split the request.
                if (!header_part_ok(name, true) || !header_part_ok(value, false)) {
                    call.responder.reject("invalid header: " + utf8_lossy(name));
                    return;
                }
                req->headers.emplace_back(std::move(name), std::move(value));
            }
        }
        call.responder.resolve(nlohmann::json(current_shell().resources.add(req)));
    }

    // A name must be non-empty, with no control byte, space, colon, DEL or non-ASCII byte, so
    // "X-A" passes and "X A" fails. A value may hold any byte except CR, LF and NUL.
    static bool header_part_ok(const std::string& text, bool is_name) {
        if (is_name && text.empty()) return false;
        for (unsigned char c : text) {
            if (c == '\r' || c == '\n' || c == '\0') return false;
            if (is_name && (c <= ' ' || c == ':' || c >= 0x7F)) return false;
        }
        return true;
    }

    // Only ASCII letters, '-' and '_' are allowed. "PATCH" and "foo" pass; "GET " and "M1" fail.
    static bool soup_method_ok(const std::string& m) {
        if (m.empty()) return false;
        for (char c : m) {
            if (!g_ascii_isalpha(c) && c != '-' && c != '_') return false;
        }
        return true;
    }

    void send(PluginCall& call) {
        auto rid = number_of(call.args, "rid");
        auto req = rid ? current_shell().resources.get<FetchRequest>(static_cast<std::uint32_t>(*rid)) : nullptr;
        // An unknown id, a body's id (the cast fails) and a request already sent are all refused
        // alike.
        if (!req || req->sent) {
            call.responder.reject("resource id " + (rid ? std::to_string(*rid) : std::string("?")) + " is invalid");
            return;
        }
        // Set before the send starts, so a repeated send is refused even while the first is in
        // flight.
        req->sent = true;
        auto* job = new SendJob{this, req, call.responder, nullptr, req->url, req->method, 0};
        start(job);
    }

    void start(SendJob* job) {
        // Runs for the first hop and again for each redirect. soup_message_new gives null for a
        // URL it cannot parse, which ends the job here.
        job->message = soup_message_new(job->method.c_str(), job->url.c_str());
        if (!job->message) {
            job->responder.reject("invalid url: " + job->url);
            delete job;
            return;
        }
        // Redirects are followed here, so each target is checked against the scope first.
        soup_message_add_flags(job->message, SOUP_MESSAGE_NO_REDIRECT);
        auto* headers = soup_message_get_request_headers(job->message);
        // The page's headers go with every hop, including to a redirect's host.
        for (const auto& [n, v] : job->request->headers) soup_message_headers_append(headers, n.c_str(), v.c_str());
        soup_session_send_async(session_, job->message, G_PRIORITY_DEFAULT, job->request->cancel, on_sent, job);
    }

    static void on_sent(GObject* source, GAsyncResult* result, gpointer data) {
        auto* job = static_cast<SendJob*>(data);
        GError* error = nullptr;
        GInputStream* stream = soup_session_send_finish(SOUP_SESSION(source), result, &error);
        if (!stream) {
            // Any failure after a cancel is reported as "Request cancelled", whatever libsoup's
            // error says.
            job->responder.reject(g_cancellable_is_cancelled(job->request->cancel) ? std::string("Request cancelled")
                                                                                     : std::string(error->message));
            g_clear_error(&error);
            g_object_unref(job->message);
            delete job;
            return;
        }
        guint status = soup_message_get_status(job->message);
        const char* location =
            soup_message_headers_get_one(soup_message_get_response_headers(job->message), "Location");
        // Only these statuses are followed, and only with a Location header. A 3xx without one, or
        // any other status, is answered as the final response.
        bool redirect = (status == 301 || status == 302 || status == 303 || status == 307 || status == 308);
        if (redirect && location) {
            std::optional<std::string> next;
            // The Location is resolved against this hop's URL, not the first one.
            GUri* base = g_uri_parse(job->url.c_str(), G_URI_FLAGS_ENCODED, nullptr);
            if (base) {
                next = normalise_url(location, base);
                g_uri_unref(base);
            }
            // This hop's body is dropped unread.
            g_object_unref(stream);
            g_object_unref(job->message);
            job->message = nullptr;
            if (!next) {
                job->responder.reject(std::string("invalid redirect location: ") + location);
                delete job;
                return;
            }
            if (job->plugin->scope_redirects_ && !url_in_scopes(job->request->scopes, *next)) {
                job->responder.reject(scope_refusal(*next));
                delete job;
                return;
            }
            // The count rises before the check, so the tenth redirect is still followed and the
            // eleventh is refused.
            if (++job->redirects > kMaxRedirects) {
                job->responder.reject("too many redirects");
                delete job;
                return;
            }
            // A 303 always becomes GET, while 301 and 302 turn only POST into GET. 307 and 308
            // keep the method, so a PUT answered with 302 is resent as PUT.
            if (status == 303 || ((status == 301 || status == 302) && job->method == "POST")) job->method = "GET";
            job->url = *next;
            job->plugin->start(job);
            return;
        }

        // Headers go out in libsoup's order as [name, value] pairs, with a repeated name kept as
        // separate pairs.
        nlohmann::json headers = nlohmann::json::array();
        SoupMessageHeadersIter iter;
        soup_message_headers_iter_init(&iter, soup_message_get_response_headers(job->message));
        const char* name;
        const char* value;
        while (soup_message_headers_iter_next(&iter, &name, &value)) {
            headers.push_back({utf8_lossy(name), utf8_lossy(value)});
        }
        auto body = std::make_shared<FetchBody>();
        // The stream's reference moves into the body resource, so it is not unreferenced here.
        body->stream = stream;
        auto body_rid = current_shell().resources.add(body);
        const char* reason = soup_message_get_reason_phrase(job->message);
        // url is the last hop's URL, which shows the page where the redirects ended.
        job->responder.resolve(nlohmann::json{{"status", status},
                                              {"statusText", utf8_lossy(reason ? reason : "")},
                                              {"url", job->url},
                                              {"headers", headers},
                                              {"rid", body_rid}});
        g_object_unref(job->message);
        delete job;
    }

    void read_body(PluginCall& call) {
        auto rid = number_of(call.args, "rid");
        auto body = rid ? current_shell().resources.get<FetchBody>(static_cast<std::uint32_t>(*rid)) : nullptr;
        // A request's id fails the cast and is refused.
        if (!body || !body->stream) {
            call.responder.reject("resource id " + (rid ? std::to_string(*rid) : std::string("?")) + " is invalid");
            return;
        }
        auto* job = new ReadJob{body, call.responder, {}, {}};
        g_input_stream_read_async(body->stream, job->buffer, sizeof job->buffer, G_PRIORITY_DEFAULT, body->cancel,
                                  on_read, job);
    }

    static void on_read(GObject* source, GAsyncResult* result, gpointer data) {
        auto* job = static_cast<ReadJob*>(data);
        GError* error = nullptr;
        gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
        if (n < 0) {
            job->responder.reject(g_cancellable_is_cancelled(job->body->cancel) ? std::string("Request cancelled")
                                                                                  : std::string(error->message));
            g_clear_error(&error);
            delete job;
            return;
        }
        if (n > 0) {
            job->data.append(job->buffer, static_cast<std::size_t>(n));
            // The check runs after appending, so exactly 16 MiB passes, while up to one more
            // buffer is held before the body is refused.
            if (job->data.size() > kMaxBody) {
                job->responder.reject("the response body is too large");
                delete job;
                return;
            }
            // Reads again with the same job until a read returns 0, which marks the end of the
            // stream.
            g_input_stream_read_async(G_INPUT_STREAM(source), job->buffer, sizeof job->buffer, G_PRIORITY_DEFAULT,
                                      job->body->cancel, on_read, job);
            return;
        }
        // The whole body is resolved as one string, passed through utf8_lossy.
        job->responder.resolve(nlohmann::json(utf8_lossy(job->data)));
        delete job;
    }

    // Resolves even for an unknown id. The request stays in the table, and a later send of it
    // fails as "Request cancelled".
    void cancel(PluginCall& call) {
        auto rid = number_of(call.args, "rid");
        if (auto req = rid ? current_shell().resources.get<FetchRequest>(static_cast<std::uint32_t>(*rid)) : nullptr) {
            g_cancellable_cancel(req->cancel);
        }
        call.responder.resolve(nlohmann::json());
    }

    // Unlike cancel, this also removes the body from the table. A read in flight keeps the stream
    // through its own reference until its callback ends.
    void cancel_body(PluginCall& call) {
        auto rid = number_of(call.args, "rid");
        if (rid) {
            if (auto body = current_shell().resources.get<FetchBody>(static_cast<std::uint32_t>(*rid))) {
                g_cancellable_cancel(body->cancel);
                current_shell().resources.close(static_cast<std::uint32_t>(*rid));
            }
        }
        call.responder.resolve(nlohmann::json());
    }

    SoupSession* session_ = nullptr;
    // Comes from plugins.http.scopeRedirects. When false, a redirect target is only required to be
    // http(s).
    bool scope_redirects_ = false;
};

}  // namespace

std::unique_ptr<Plugin> http_plugin() { return std::make_unique<HttpPlugin>(); }

}  // namespace tessary::shell
