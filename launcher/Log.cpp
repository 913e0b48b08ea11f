/*
 * Turns each log call into a LogEvent and hands it to one replaceable sink. Logger::log drops
 * events below the logger's level or with no sink, cuts the source path to its base name and
 * passes the event on. Sinks print to a FILE stream or to stderr, or forward to two others. The
 * default logger is a function-local static that starts on standard output. ScopeTracer logs a
 * line when it is built and another when it is destroyed. WithExtraLogAppender swaps the default
 * logger's sink for a tee of the old sink and an extra one, and puts the old sink back when it
 * ends, so nested instances must end in reverse order.
 */
#include "Log.h"

namespace quavora {

const char* logLevelName(int level) {
    switch (level) {
        case LOG_TRACE: return "TRACE";
        case LOG_INFO: return "INFO";
        case LOG_WARNING: return "WARNING";
        case LOG_ERROR: return "ERROR";
        // Any number outside the four levels lands here, including negative ones.
        default: return "UNKNOWN";
    }
}

std::string sourceFileName(const std::string& path) {
    // Both separators are searched, so "a/b\\c.cpp" gives "c.cpp". A path with no separator comes
    // back whole, and one ending in a separator gives the empty name.
    const auto at = path.find_last_of("/\\");
    return at == std::string::npos ? path : path.substr(at + 1);
}

void StreamLogAppender::append(const LogEvent& e) {
    std::fprintf(stream_, "[%s:%d (%s)]\n\t%s: %s\n", e.fileName.c_str(), e.lineNum, e.funcName.c_str(),
                 e.logLevel.c_str(), e.message.c_str());
    // Flushing after each event puts it on the stream at once instead of leaving it in the buffer.
    std::fflush(stream_);
}

void StandardLogAppender::append(const LogEvent& e) {
    std::fprintf(stderr, "[%s] %s:%d: %s\n", e.logLevel.c_str(), e.fileName.c_str(), e.lineNum, e.message.c_str());
    std::fflush(stderr);
}

void TeeLogAppender::append(const LogEvent& event) {
    // A null side is skipped, so a tee with one null pointer acts as a single sink.
    if (first_ != nullptr) first_->append(event);
    if (second_ != nullptr) second_->append(event);
}

Logger& Logger::defaultLogger() {
    // The sink is defined before the logger, so it is built first and destroyed after the logger
    // that points to it.
    static StreamLogAppender standardOutput(stdout);
    static Logger logger(&standardOutput);
    return logger;
}

void Logger::log(int level, const std::string& file, int line, const std::string& function,
                 const std::string& message) const {
    // The level is checked again here because callers that skip the macro reach this too.
    if (!isLoggable(level) || appender_ == nullptr) return;
    LogEvent event{logLevelName(level), sourceFileName(file), line, function, message};
    appender_->append(event);
}

Logger::ScopeTracer::ScopeTracer(const Logger& logger, int level, const std::string& file, int line,
                                 const std::string& function, const std::string& scope)
    : logger_(logger), level_(level), file_(file), line_(line), function_(function), scope_(scope),
      active_(logger.isLoggable(level)) {
    // active_ is fixed at construction, so the exit line is written exactly when the entry line
    // was, even if the level changes in between.
    if (active_) logger_.log(level_, file_, line_, function_, "Entering " + scope_);
}

Logger::ScopeTracer::~ScopeTracer() {
    if (!active_) return;
    logger_.log(level_, file_, 0, function_,
                (strings::any() << "Exiting " << scope_ << " (entered at " << sourceFileName(file_) << ":" << line_
                                 << ")")
                    .str());
}

WithExtraLogAppender::WithExtraLogAppender(LogAppender& extra)
    : previous_(Logger::defaultLogger().getAppender()), tee_(previous_, &extra) {
    Logger::defaultLogger().setAppender(&tee_);
}

// Restores the sink seen at construction, which drops any sink set on the default logger in the
// meantime.
WithExtraLogAppender::~WithExtraLogAppender() { Logger::defaultLogger().setAppender(previous_); }

}  // namespace quavora
