// The handlers of the JSON routes and of the upload: each gets its decoded
// input and the server context and answers through a callback, since a
// forwarded request waits for the engine without holding a worker.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vellora_protocol/request.h"
#include "vellora_server/context.h"
#include "vellora_server/multipart.h"
#include "vellora_server/routes.h"

namespace vellora::server {

using ReplyFn = std::function<void(HttpReply)>;

// {"error":<text>,"ok":false}
HttpReply error_reply(std::string_view text);

// Decodes the body for the route (400 when it does not decode) and runs the handler.
void handle_json_route(Route route, std::string_view body, const ServerContext& ctx, ReplyFn reply);

void forward_request(const ServerContext& ctx, protocol::Request request, ReplyFn reply);
void command_handler(protocol::Command command, const ServerContext& ctx, ReplyFn reply);
void sequence_handler(const protocol::SequenceAllocate& body, const ServerContext& ctx, ReplyFn reply);

// Reads the form, checks its parts and forwards an `UploadFile` request.
void upload_handler(std::string_view body, std::string_view boundary, const ServerContext& ctx, ReplyFn reply);
// The checks alone, on parts already read: the request, or none after the
// failure was logged.
std::optional<protocol::request::UploadFile> upload_request(std::vector<FormPart> parts);

inline constexpr std::string_view kUploadRejection = "Rejection(NotFound)";

}  // namespace vellora::server
