/*
 * Joins a driver's message and its code into one text.
 */
#include "base/driver_report.h"

namespace tarsel::tool {

std::string FormatReport(const std::string& message, std::int32_t code) {
    std::string text = message;
    while (!text.empty() && text.back() == ' ') text.pop_back();
    // Empty or all spaces: code 7 gives "(no message) (code 7)".
    if (text.empty()) text = "(no message)";
    return text + " (code " + std::to_string(code) + ")";
}

}  // namespace tarsel::tool
