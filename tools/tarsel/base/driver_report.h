// A report of the driver as the tool shows it.
#pragma once

#include <cstdint>
#include <string>

namespace tarsel::tool {

// "message (code N)", the message without its trailing blank.
std::string FormatReport(const std::string& message, std::int32_t code);

}  // namespace tarsel::tool
