/*
 * Builds the launcher's positioned error messages and exceptions, and logs caught exceptions at
 * error level. QUAVORA_THROW streams its message, then makeException wraps it in a JpError whose
 * what() carries the position from positionedMessage.
 */
#include "ErrorHandling.h"

#include <cerrno>
#include <cstring>

#include "Log.h"

namespace quavora {

std::string positionedMessage(const std::string& message, const SourceCodePos& pos) {
    return (strings::any() << sourceFileName(pos.file) << "(" << pos.lno << ") at " << pos.func << "(): " << message)
        .str();
}

JpError<std::runtime_error> makeException(const std::string& message, const SourceCodePos& pos) {
    return JpError<std::runtime_error>(message, pos);
}

// Reads errno when called, so call it before any other library call can change errno.
std::string lastCRTError() { return std::strerror(errno); }

void reportError(const SourceCodePos& pos, const std::exception& e) {
    const Logger& logger = Logger::defaultLogger();
    if (logger.isLoggable(LOG_ERROR))
        logger.log(LOG_ERROR, pos.file, pos.lno, pos.func,
                   (strings::any() << "Exception with message '" << e.what() << "' caught").str());
}

void reportUnknownError(const SourceCodePos& pos) {
    Logger::defaultLogger().log(LOG_ERROR, pos.file, pos.lno, pos.func, "Unknown exception caught");
}

}  // namespace quavora
