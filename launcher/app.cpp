/*
 * Runs the launcher's action under a guard that turns any exception into exit status 1 and a
 * report. launch first points the default logger at stderr when debugging is on, and at a silent
 * sink otherwise. When the action's scope ends, SetLoggerAtEndOfScope adds the last-error sink
 * beside that one, so the report written in the catch blocks reaches both. theLastErrorMsg holds
 * the error's text only while the report is written, and LastErrorLogAppender prints that text for
 * every event it gets.
 */
#include "app.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "ErrorHandling.h"

namespace quavora {
namespace {

// Set only in launch's catch blocks and cleared right after them; lastErrorMsg gives the empty
// string while it is unset.
std::optional<std::string> theLastErrorMsg;

// Installs the last-error sink beside the normal one when its scope ends,
// normally or by an error, so the report that follows reaches both.
class SetLoggerAtEndOfScope {
public:
    SetLoggerAtEndOfScope(std::unique_ptr<WithExtraLogAppender>& target, LogAppender& extra)
        : target_(target), extra_(extra) {}
    // Runs on a normal exit and during unwinding alike. Destructors are noexcept by default, so an
    // allocation failure that escaped would call std::terminate; it is reported instead.
    ~SetLoggerAtEndOfScope() {
        try {
            target_ = std::make_unique<WithExtraLogAppender>(extra_);
        } catch (const std::exception& e) {
            reportError(QUAVORA_SOURCE_POS, e);
        } catch (...) {
            reportUnknownError(QUAVORA_SOURCE_POS);
        }
    }

private:
    std::unique_ptr<WithExtraLogAppender>& target_;
    LogAppender& extra_;
};

}  // namespace

void LastErrorLogAppender::append(const LogEvent&) {
    // The event is ignored. Each event logged while this sink is installed prints the stored
    // message again.
    const std::string message = app::lastErrorMsg();
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
}

namespace app {

bool isWithLogging() {
    const char* value = std::getenv("QUAVORA_LAUNCHER_DEBUG");
    // Only the exact text "true" turns logging on; "TRUE" or "1" leave it off.
    return value != nullptr && std::strcmp(value, "true") == 0;
}

LogAppender* defaultLastErrorLogAppender() {
    static LastErrorLogAppender appender;
    return &appender;
}

std::string lastErrorMsg() { return theLastErrorMsg.value_or(std::string()); }

int launch(const std::nothrow_t&, const std::function<void()>& action, LogAppender* lastErrorLogAppender) {
    // These are static because the default logger keeps pointing at one of them after launch
    // returns.
    static NopLogAppender nop;
    static StandardLogAppender standard;
    if (lastErrorLogAppender == nullptr) lastErrorLogAppender = defaultLastErrorLogAppender();

    Logger& logger = Logger::defaultLogger();
    // Replaces the standard-output sink that the default logger starts with.
    logger.setAppender(isWithLogging() ? static_cast<LogAppender*>(&standard) : &nop);

    int status = 1;
    std::unique_ptr<WithExtraLogAppender> withLastError;
    {
        const Logger::ScopeTracer tracer(logger, LOG_TRACE, __FILE__, __LINE__, __func__, "launch");
        try {
            {
                // The inner block closes before status is set, so the last-error sink is added on
                // success too, and then removed at the end.
                const SetLoggerAtEndOfScope setLogger(withLastError, *lastErrorLogAppender);
                action();
            }
            status = 0;
        } catch (const JpErrorBase& e) {
            theLastErrorMsg = e.rawMessage();
            // A cross-cast, because JpErrorBase need not derive from std::exception; when it does
            // not, the report has no text.
            const auto* error = dynamic_cast<const std::exception*>(&e);
            if (error != nullptr) reportError(QUAVORA_SOURCE_POS, *error);
            else reportUnknownError(QUAVORA_SOURCE_POS);
        } catch (const std::runtime_error& e) {
            // The stored text comes from lastCRTError(), not from e.what().
            theLastErrorMsg = lastCRTError();
            reportError(QUAVORA_SOURCE_POS, e);
        } catch (...) {
            theLastErrorMsg = "Unknown error";
            reportUnknownError(QUAVORA_SOURCE_POS);
        }
        // The message is cleared before the tee goes. The tracer is destroyed after both, so its
        // "Exiting" line reaches only the restored sink.
        theLastErrorMsg.reset();
        withLastError.reset();
    }
    // Stays 1 unless action returned normally.
    return status;
}

}  // namespace app
}  // namespace quavora
