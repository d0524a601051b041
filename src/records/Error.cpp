/*
 * Keeps the errors and warnings found while coding a record as entries of code, message, context
 * and detail. `ErrorManager` collects them in order. `FillMessage` builds message text from
 * numbered placeholders, and `OffsetContext` builds the context text for a byte offset. Destroying
 * an `Error` writes its detail, context and message to standard output, one per line.
 */
#include "records/Error.h"

#include <iostream>

namespace biometric_objects {

Error::Error(int code, const std::string& message, const std::string& context, const std::string& detail)
    : code(code), message(message), context(context), detail(detail)
{}

Error::~Error()
{
    std::cout << detail << std::endl;
    std::cout << context << std::endl;
    std::cout << message << std::endl;
}

void ErrorManager::AddError(int code, const std::string& message, const std::string& context, const std::string& detail)
{
    // The entry is copied into the list.
    Error error(code, message, context, detail);
    errors_.push_back(error);
}

std::string FillMessage(const std::string& pattern, const std::vector<std::string>& args)
{
    std::string out;
    out.reserve(pattern.size());
    for (size_t i = 0; i < pattern.size(); ++i) {
        // Only the single-digit placeholders `%1%` to `%9%` match, each naming the argument at
        // that digit minus one. For example, "Value '%1%' is required" with {"width"} gives "Value
        // 'width' is required".
        if (pattern[i] == '%' && i + 2 < pattern.size() && pattern[i + 2] == '%' && pattern[i + 1] >= '1' &&
            pattern[i + 1] <= '9') {
            size_t index = static_cast<size_t>(pattern[i + 1] - '1');
            // A placeholder with no matching argument is copied as plain text.
            if (index < args.size()) {
                out += args[index];
                i += 2;
                continue;
            }
        }
        out += pattern[i];
    }
    return out;
}

// For example, offset 42 gives "Offset: 42".
std::string OffsetContext(unsigned long long offset) { return "Offset: " + std::to_string(offset); }

}  // namespace biometric_objects
