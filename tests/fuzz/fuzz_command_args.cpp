// The bridge's argument reader. The first byte picks a command's argument list (bit 7: the
// page sent raw bytes instead of JSON); the rest is the payload text, read the way the shell
// reads it. The decoded values and the first rejection must agree with a plain reading of the
// rules; the reader may throw nothing but its own rejection, whose text must name the right
// key and command and be fit for the page (UTF-8, no NUL).
#include "check.hpp"
#include "lib/command_args.hpp"
#include "util/text.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

using nlohmann::json;
using namespace tessary;

enum class Kind { text, optional_text, optional_bool, u8, u16, u64, optional_u16, optional_u64 };

struct Arg {
    const char* key;
    Kind kind;
};

struct Command {
    const char* name;
    std::vector<Arg> args;
};

// The host-command table's argument lists, in reading order.
const Command kCommands[] = {
    {"http_native",
     {{"ip", Kind::text}, {"path", Kind::text}, {"method", Kind::text}, {"bodyJson", Kind::optional_text},
      {"token", Kind::optional_text}, {"origin", Kind::optional_bool}, {"timeoutSecs", Kind::optional_u64},
      {"httpsPort", Kind::optional_u16}, {"pin", Kind::optional_text}}},
    {"fetch_app_info_native", {{"ip", Kind::text}}},
    {"scan_http_native", {{"subnet", Kind::text}}},
    {"scan_subnet",
     {{"subnet", Kind::text}, {"startHost", Kind::u8}, {"endHost", Kind::u8}, {"port", Kind::u16},
      {"timeoutMs", Kind::u64}}},
    {"start_controller_proxy", {{"ip", Kind::text}, {"httpsPort", Kind::optional_u16}, {"pin", Kind::optional_text}}},
    {"stop_controller_proxy", {{"port", Kind::u16}}},
};

bool optional_kind(Kind k) {
    return k == Kind::optional_text || k == Kind::optional_bool || k == Kind::optional_u16 || k == Kind::optional_u64;
}

const char* expected_type(Kind k) {
    switch (k) {
        case Kind::text:
        case Kind::optional_text: return "a string";
        case Kind::optional_bool: return "a boolean";
        case Kind::u8: return "u8";
        case Kind::u16:
        case Kind::optional_u16: return "u16";
        default: return "u64";
    }
}

std::uint64_t max_of(Kind k) {
    if (k == Kind::u8) return 0xFF;
    if (k == Kind::u16 || k == Kind::optional_u16) return 0xFFFF;
    return std::numeric_limits<std::uint64_t>::max();
}

// One argument as the reader gives it: a value, absent (null), or the rejection's tail.
struct Read {
    json value;
    std::optional<std::string> rejection;  // exact text, or a pattern when `pattern` is set
    bool pattern = false;
};

Read model(const Payload& payload, const Command& c, const Arg& a) {
    const std::string head = std::string("invalid args `") + a.key + "` for command `" + c.name + "`: ";
    if (std::holds_alternative<RawBytes>(payload)) {
        return {{}, head + "command " + c.name + " expected a value for key " + a.key +
                        " but the IPC call used a bytes payload"};
    }
    const json& p = std::get<json>(payload);
    const json* m = p.is_object() && p.contains(a.key) ? &p.at(a.key) : nullptr;
    if (!m) {
        if (optional_kind(a.kind)) return {};
        return {{}, head + "command " + c.name + " missing required key " + a.key};
    }
    if (m->is_null() && optional_kind(a.kind)) return {};
    switch (a.kind) {
        case Kind::text:
        case Kind::optional_text:
            if (m->is_string()) return {*m, {}};
            break;
        case Kind::optional_bool:
            if (m->is_boolean()) return {*m, {}};
            break;
        default: {
            const std::string tail = std::string(", expected ") + expected_type(a.kind);
            // "-0" is read as a signed zero: a whole number from 0 up like any other.
            const bool whole = m->type() == json::value_t::number_unsigned ||
                               (m->type() == json::value_t::number_integer && m->get<std::int64_t>() == 0);
            if (whole) {
                const auto n = m->get<std::uint64_t>();
                if (n <= max_of(a.kind)) return {*m, {}};
                return {{}, head + "invalid value: integer `" + std::to_string(n) + "`" + tail};
            }
            if (m->type() == json::value_t::number_integer) {
                return {{}, head + "invalid value: integer `" + std::to_string(m->get<std::int64_t>()) + "`" + tail};
            }
            return {{}, head + "invalid type: " + tail, true};
        }
    }
    return {{}, head + "invalid type: " + std::string(", expected ") + expected_type(a.kind), true};
}

template <class T>
json or_null(const std::optional<T>& v) {
    return v ? json(*v) : json();
}

Read read(const ArgReader& r, const Arg& a) {
    try {
        switch (a.kind) {
            case Kind::text: return {r.text(a.key), {}};
            case Kind::optional_text: return {or_null(r.optional_text(a.key)), {}};
            case Kind::optional_bool: return {or_null(r.optional_bool(a.key)), {}};
            case Kind::u8: return {r.u8(a.key), {}};
            case Kind::u16: return {r.u16(a.key), {}};
            case Kind::u64: return {r.u64(a.key), {}};
            case Kind::optional_u16: return {or_null(r.optional_u16(a.key)), {}};
            case Kind::optional_u64: return {or_null(r.optional_u64(a.key)), {}};
        }
    } catch (const InvalidArgs& e) {
        return {{}, std::string(e.what())};
    }
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const Command& command = kCommands[(data[0] & 0x7F) % std::size(kCommands)];
    const bool raw = data[0] & 0x80;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

    Payload payload;
    if (raw) {
        payload = RawBytes(rest.begin(), rest.end());
    } else {
        // The shell hands over a C string and keeps a payload it cannot parse as null.
        json parsed = json::parse(std::string(rest.substr(0, rest.find('\0'))), nullptr, false);
        payload = parsed.is_discarded() ? json() : std::move(parsed);
    }

    // Moved, as the dispatcher does: copying a deeply nested value recurses once per level.
    const auto shared = std::make_shared<const Payload>(std::move(payload));
    const ArgReader reader(command.name, shared);
    for (const Arg& a : command.args) {
        const Read want = model(*shared, command, a);
        const Read got = read(reader, a);
        FUZZ_CHECK(got.rejection.has_value() == want.rejection.has_value());
        if (!got.rejection) {
            FUZZ_CHECK(got.value == want.value);
            continue;
        }
        const std::string& text = *got.rejection;
        FUZZ_CHECK(is_valid_utf8(text) && text.find('\0') == std::string::npos);
        if (!want.pattern) {
            FUZZ_CHECK(text == *want.rejection);
        } else {
            // "... : invalid type: <what it got>, expected <type>"; the middle is the reader's wording.
            const std::string& w = *want.rejection;
            const std::size_t gap = w.find("invalid type: ") + 14;
            FUZZ_CHECK(text.size() > w.size() && text.starts_with(w.substr(0, gap)) &&
                       text.ends_with(w.substr(gap)));
        }
        break;  // the first rejection ends the call: no later argument is read
    }
    return 0;
}
