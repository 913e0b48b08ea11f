// The top-level guard of the launcher: sinks, error reporting and exit status.
#pragma once

#include <functional>
#include <new>
#include <string>

#include "Log.h"

namespace quavora {

// Prints the message of the error being reported, whatever the event says.
class LastErrorLogAppender : public LogAppender {
public:
    void append(const LogEvent& event) override;
};

namespace app {

// True exactly when QUAVORA_LAUNCHER_DEBUG is "true".
bool isWithLogging();

LogAppender* defaultLastErrorLogAppender();

// Runs `action`; 0 when it returns, 1 after any error, which is reported on
// standard error (one plain line, plus the trace sink's line with debugging).
// A null `lastErrorLogAppender` means defaultLastErrorLogAppender().
int launch(const std::nothrow_t&, const std::function<void()>& action, LogAppender* lastErrorLogAppender = nullptr);

// The message of the error being reported; empty outside the report.
std::string lastErrorMsg();

}  // namespace app
}  // namespace quavora
