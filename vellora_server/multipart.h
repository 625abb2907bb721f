// A multipart/form-data body read whole: its parts' names and bytes in body order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vellora::server {

struct FormPart {
    std::string name;
    std::vector<std::uint8_t> data;
};

Result<std::vector<FormPart>, std::string> parse_multipart(std::string_view body, std::string_view boundary);

}  // namespace vellora::server
