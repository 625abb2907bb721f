/*
 * Turns HTTP bodies into work for the ServerContext and its results into HTTP replies. JSON routes
 * are parsed and handed to their handler; an upload's form parts are folded into one UploadFile
 * request, which then takes the same path as any other request. Replies go through a ReplyFn: at
 * once for refusals, commands and sequences, but for a forwarded request when its reply slot
 * fires. A JSON body that does not parse gets status 400, while later failures come back as status
 * 200 with "ok" false in the body.
 */
#include "vellora_server/handlers.h"

#include <charconv>
#include <limits>
#include <optional>
#include <variant>

#include "base/log.h"
#include "base/utf8.h"
#include "libs/codec/codec.h"
#include "libs/codec/json_text.h"
#include "vellora_protocol/frame.h"

namespace vellora::server {

namespace {

constexpr std::string_view kHandlersTarget = "vellora_server::handlers";
// The receive error of a dropped reply slot, with the server error's prefix.
constexpr std::string_view kRecvClosed = "Recv error channel closed";

HttpReply bad_request(std::string_view why) {
    return HttpReply{400, "text/plain; charset=utf-8", "Request body deserialize error: " + std::string(why)};
}

HttpReply json_reply(std::string body) { return HttpReply{200, "application/json", std::move(body)}; }

// Digits with one optional leading "+", nothing else, at most 2^64 - 1.
std::optional<std::uint64_t> parse_decimal(std::string_view s) {
    // from_chars takes no leading "+", so one is removed here: "+7" gives 7, while "++7" and "-7"
    // still fail.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // `ec` catches a missing number and overflow, such as 18446744073709551616; the pointer check
    // catches trailing characters, as in "12a", where parsing stops at the "a".
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// The view borrows the vector's buffer, so it must not outlive the vector or a change to it.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::optional<std::string> utf8_text(const std::vector<std::uint8_t>& bytes) {
    auto t = as_text(bytes);
    if (!utf8::is_valid(t)) return std::nullopt;
    return std::string(t);
}

}  // namespace

// `text` may be a message from the engine, so the writer builds the JSON rather than plain
// concatenation. An input of x gives {"error":"x","ok":false}.
HttpReply error_reply(std::string_view text) {
    codec::Writer w;
    w.begin_object();
    w.key("error");
    w.string(text);
    w.key("ok");
    w.boolean(false);
    w.end_object();
    return json_reply(w.take());
}

void forward_request(const ServerContext& ctx, protocol::Request request, ReplyFn reply) {
    // A count of 1 spans two numbers, min and min + 1, and min is the one used. With no other user
    // of a fresh pool, requests go out as 0, 2, 4.
    auto range = ctx.allocate_sequence(protocol::SequenceKind::Request, 1);
    if (!range) {
        reply(error_reply("request numbers exhausted"));
        return;
    }
    // The slot fires exactly once, so `reply` is called once. That can happen inside send_request,
    // when the engine is gone, or later from whoever delivers the response; `reply` is captured by
    // copy to live that long.
    ctx.send_request(range->min, std::move(request), ReplySlot([reply](std::optional<protocol::Response> r) {
                         if (!r) {
                             reply(error_reply(kRecvClosed));
                         } else if (auto* ok = std::get_if<protocol::response::Ok>(&*r)) {
                             codec::Writer w;
                             // On success the body is the bare result, with no "ok" wrapper around
                             // it.
                             w.value(ok->result);
                             reply(json_reply(w.take()));
                         } else {
                             reply(error_reply(std::get<protocol::response::Error>(*r).message));
                         }
                     }));
}

void command_handler(protocol::Command command, const ServerContext& ctx, ReplyFn reply) {
    // Nothing is awaited: the reply says that the command was handed on, not that it was carried
    // out.
    ctx.send_command(std::move(command));
    reply(json_reply(R"({"ok":true})"));
}

void sequence_handler(const protocol::SequenceAllocate& body, const ServerContext& ctx, ReplyFn reply) {
    auto range = ctx.allocate_sequence(body.sequence, body.count);
    if (!range) {
        reply(error_reply("sequence range out of bounds"));
        return;
    }
    // The numbers are sent as strings, which keeps values above 2^53 exact for readers that hold
    // JSON numbers as doubles. A count of 100 on a fresh pool gives {"max":"100","min":"0"}.
    reply(json_reply(R"({"max":")" + std::to_string(range->max) + R"(","min":")" + std::to_string(range->min) +
                     "\"}"));
}

void handle_json_route(Route route, std::string_view body, const ServerContext& ctx, ReplyFn reply) {
    namespace pf = protocol::frame;
    switch (route) {
        case Route::Request: {
            auto r = pf::request_from_json_body(body);
            if (!r.ok()) return reply(bad_request(r.error().message()));
            return forward_request(ctx, std::move(r).value(), std::move(reply));
        }
        case Route::Command: {
            auto c = pf::command_from_json_body(body);
            if (!c.ok()) return reply(bad_request(c.error().message()));
            return command_handler(std::move(c).value(), ctx, std::move(reply));
        }
        case Route::Sequence: {
            auto s = pf::sequence_from_json_body(body);
            if (!s.ok()) return reply(bad_request(s.error().message()));
            return sequence_handler(*s, ctx, std::move(reply));
        }
        // Neither route carries a JSON body, so both leave the switch and get the 404.
        case Route::Ws:
        case Route::Upload: break;
    }
    reply(HttpReply{404, "text/plain; charset=utf-8", ""});
}

// Takes the parts by value so that file and thumbnail bytes are moved, not copied. Parts may come
// in any order, and a repeated name overwrites the earlier one.
std::optional<protocol::request::UploadFile> upload_request(std::vector<FormPart> parts) {
    protocol::request::UploadFile up;
    // The parent used when the form has no parent_id part.
    std::uint64_t parent_id = 1;
    std::uint64_t file_size = 0;
    for (auto& part : parts) {
        const std::string& name = part.name;
        if (name == "file") {
            up.file_data = std::move(part.data);
        } else if (name == "thumb") {
            up.thumb_data = std::move(part.data);
        } else if (name == "url" || name == "link" || name == "description") {
            auto& slot = name == "url" ? up.url : name == "link" ? up.link : up.description;
            slot = utf8_text(part.data);  // not UTF-8: as if absent
        } else if (name == "parent_id") {
            auto t = utf8_text(part.data);
            auto v = t ? parse_decimal(*t) : std::nullopt;
            // Ids are signed 64-bit in the library; larger numbers name no folder.
            if (!v || *v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                log::warn(kHandlersTarget, "Invalid parent_id");
                return std::nullopt;
            }
            parent_id = *v;
        } else if (name == "file_name") {
            auto t = utf8_text(part.data);
            if (!t) {
                log::warn(kHandlersTarget, "Invalid file_name");
                return std::nullopt;
            }
            if (t->empty()) {
                log::warn(kHandlersTarget, "Empty file_name");
                return std::nullopt;
            }
            up.file_name = std::move(*t);
        } else if (name == "file_size") {
            auto t = utf8_text(part.data);
            auto v = t ? parse_decimal(*t) : std::nullopt;
            if (!v) {
                log::warn(kHandlersTarget, "Invalid file_size");
                return std::nullopt;
            }
            file_size = *v;
        } else {
            // An unknown part is logged and skipped; it does not reject the upload.
            log::info(kHandlersTarget, "Unknown part: " + name);
        }
    }
    up.parent_id = static_cast<std::int64_t>(parent_id);
    // Checked after the loop because file_size may precede the file. Zero covers both a missing
    // part and a declared 0, so empty files are refused, as is a declared 10 with 9 bytes
    // received.
    if (file_size == 0 || up.file_data.empty() || file_size != up.file_data.size()) {
        log::warn(kHandlersTarget, "Invalid file size: " + std::to_string(file_size) +
                               ", data size: " + std::to_string(up.file_data.size()) +
                               ", parent_id: " + std::to_string(parent_id) + ", file name: " + up.file_name);
        return std::nullopt;
    }
    log::info(kHandlersTarget,
              "Server uploading new file, parent_id: " + std::to_string(parent_id) + ", file name: " + up.file_name);
    return up;
}

void upload_handler(std::string_view body, std::string_view boundary, const ServerContext& ctx, ReplyFn reply) {
    auto parts = parse_multipart(body, boundary);
    if (!parts.ok()) {
        log::error(kHandlersTarget, "reading file error", {{"error", parts.error()}});
        // Both failure paths give the client the same text; the details go to the log alone.
        return reply(error_reply(kUploadRejection));
    }
    auto up = upload_request(std::move(parts).value());
    if (!up) return reply(error_reply(kUploadRejection));
    forward_request(ctx, protocol::Request(std::move(*up)), std::move(reply));
}

}  // namespace vellora::server
