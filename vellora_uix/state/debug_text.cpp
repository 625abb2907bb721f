/*
 * Turns protocol requests and interface events into one-line log text. The two debug_text
 * overloads first pick out the variants that carry credentials and build their text by hand; the
 * rest go to union_text, which takes names, keys and fields from the codec's descriptors. Each
 * value is encoded to JSON, parsed back and printed by render, so a new variant needs no code here
 * unless it holds something that must stay out of the logs.
 */
#include "vellora_uix/state/debug_text.h"

#include "libs/codec/codec.h"
#include "libs/codec/json_text.h"
#include "vellora_core/records/account.h"
#include "vellora_core/records/status.h"

namespace vellora::uix::state {

namespace {

// A JSON value in the debug style: null is None, list items and members
// separated by ", ".
void render(std::string& out, const codec::Value& v) {
    if (v.is_null()) {
        out += "None";
    } else if (v.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& e : v.as_array()) {
            if (!first) out += ", ";
            first = false;
            render(out, e);
        }
        out += ']';
    } else if (v.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& m : v.as_object()) {
            if (!first) out += ", ";
            first = false;
            // Keys go out bare while strings keep the JSON quotes of to_text, so {"a":["x",null]}
            // becomes {a: ["x", None]}.
            out += m.key;
            out += ": ";
            render(out, m.value);
        }
        out += '}';
    } else {
        out += codec::to_text(v);
    }
}

// Fields that carry file contents: their size is enough for a log line.
bool is_bytes_field(std::string_view key) { return key == "file_data" || key == "thumb_data"; }

// The descriptor writes the field as JSON, and parsing that text back gives a value to restyle;
// text that does not parse is returned as written. A bytes field counts its array items, so 1000
// items give "1000 bytes", while a null one is no array and prints None.
std::string field_text(const codec::FieldDesc& f, const void* record) {
    codec::Writer w;
    f.write(w, record);
    auto v = codec::parse(w.str());
    if (!v.ok()) return w.str();
    std::string out;
    if (is_bytes_field(f.key) && v->is_array()) {
        out = std::to_string(v->as_array().size()) + " bytes";
    } else {
        render(out, *v);
    }
    return out;
}

template <class U>
std::string union_text(const U& u) {
    // The null pointer serves to pick the codec_desc overload for U by its type.
    const codec::UnionDesc& d = codec_desc(static_cast<const U*>(nullptr));
    const codec::VariantDesc& v = d.variants[d.index(&u)];
    std::string out = codec::variant_name(v);
    switch (v.shape) {
        case codec::Shape::unit: return out;
        case codec::Shape::record: {
            const codec::RecordDesc& r = v.record();
            const void* alt = v.get(&u);
            out += " { ";
            for (std::size_t i = 0; i < r.count; ++i) {
                if (i) out += ", ";
                out += r.fields[i].key;
                out += ": ";
                out += field_text(r.fields[i], alt);
            }
            out += " }";
            return out;
        }
        case codec::Shape::newtype:
        case codec::Shape::tuple: {
            codec::Writer w;
            // There are no field keys for these shapes: the whole payload is one JSON value, set
            // in parentheses after the name.
            v.write(w, v.get(&u));
            out += '(';
            auto parsed = codec::parse(w.str());
            if (parsed.ok()) {
                render(out, *parsed);
            } else {
                out += w.str();
            }
            out += ')';
            return out;
        }
    }
    return out;
}

}  // namespace

std::string debug_text(const protocol::Request& request) {
    // The grant holds a password, a code or a token: only its own log form.
    if (const auto* login = std::get_if<protocol::request::Login>(&request))
        return "Login { grant: " + login->grant.debug() + " }";
    return union_text(request);
}

std::string debug_text(const protocol::AppEvent& event) {
    // The login inside carries its tokens: only its own log form.
    if (const auto* c = std::get_if<protocol::app_event::StateChanged>(&event)) {
        // Written field by field, so a member added to StateChanged shows up in the log only once
        // it is added here too.
        std::string out = "StateChanged { path: " + codec::to_text(codec::Value(c->path)) +
                          ", status: " + std::string(core::config::wire_name(c->status)) +
                          ", file_server_endpoint: " + codec::to_text(codec::Value(c->file_server_endpoint)) + ", auth: ";
        out += c->auth ? c->auth->debug() : std::string("None");
        return out + " }";
    }
    return union_text(event);
}

}  // namespace vellora::uix::state
