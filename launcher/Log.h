// The launcher's logger: levels, events, sinks and scope tracing.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "StringUtils.h"

namespace quavora {

enum LogLevel { LOG_TRACE = 0, LOG_INFO = 1, LOG_WARNING = 2, LOG_ERROR = 3 };

// "TRACE", "INFO", "WARNING", "ERROR"; "UNKNOWN" for other numbers.
const char* logLevelName(int level);

// The part of a source path after its last "/" or "\".
std::string sourceFileName(const std::string& path);

struct LogEvent {
    std::string logLevel;
    std::string fileName;
    int lineNum = 0;
    std::string funcName;
    std::string message;
};

class LogAppender {
public:
    virtual ~LogAppender() = default;
    virtual void append(const LogEvent& event) = 0;
};

class NopLogAppender : public LogAppender {
public:
    void append(const LogEvent&) override {}
};

// "[file:line (function)]", then a tab, the level and the message on the next line.
class StreamLogAppender : public LogAppender {
public:
    explicit StreamLogAppender(std::FILE* stream) : stream_(stream) {}
    void append(const LogEvent& event) override;

private:
    std::FILE* stream_;
};

// "[LEVEL] file:line: message" on standard error.
class StandardLogAppender : public LogAppender {
public:
    void append(const LogEvent& event) override;
};

// Passes each event to the first sink, then to the second.
class TeeLogAppender : public LogAppender {
public:
    TeeLogAppender(LogAppender* first, LogAppender* second) : first_(first), second_(second) {}
    void append(const LogEvent& event) override;

private:
    LogAppender* first_;
    LogAppender* second_;
};

class Logger {
public:
    explicit Logger(LogAppender* appender, int level = LOG_TRACE) : level_(level), appender_(appender) {}

    // The process-wide logger; its first sink is standard output.
    static Logger& defaultLogger();

    bool isLoggable(int level) const { return level >= level_; }
    void log(int level, const std::string& file, int line, const std::string& function, const std::string& message) const;

    LogAppender* getAppender() const { return appender_; }
    void setAppender(LogAppender* appender) { appender_ = appender; }

    // Logs "Entering <name>" now and "Exiting <name> (entered at file:line)" when it goes away.
    class ScopeTracer {
    public:
        ScopeTracer(const Logger& logger, int level, const std::string& file, int line, const std::string& function,
                    const std::string& scope);
        ~ScopeTracer();
        ScopeTracer(const ScopeTracer&) = delete;
        ScopeTracer& operator=(const ScopeTracer&) = delete;

    private:
        const Logger& logger_;
        int level_;
        std::string file_;
        int line_;
        std::string function_;
        std::string scope_;
        bool active_;
    };

private:
    int level_;
    LogAppender* appender_;
};

// Adds a second sink to the default logger for its lifetime.
class WithExtraLogAppender {
public:
    explicit WithExtraLogAppender(LogAppender& extra);
    virtual ~WithExtraLogAppender();
    WithExtraLogAppender(const WithExtraLogAppender&) = delete;
    WithExtraLogAppender& operator=(const WithExtraLogAppender&) = delete;

private:
    LogAppender* previous_;
    TeeLogAppender tee_;
};

}  // namespace quavora

#define QX_LOG_AT(level, msg)                                                                                  \
    do {                                                                                                       \
        const ::quavora::Logger& qxLogger_ = ::quavora::Logger::defaultLogger();                               \
        if (qxLogger_.isLoggable(level))                                                                       \
            qxLogger_.log(level, __FILE__, __LINE__, __func__, (::quavora::strings::any() << msg).str());     \
    } while (0)

#define LOG_TRACE(msg) QX_LOG_AT(::quavora::LOG_TRACE, msg)
#define LOG_WARNING(msg) QX_LOG_AT(::quavora::LOG_WARNING, msg)
#define LOG_ERROR(msg) QX_LOG_AT(::quavora::LOG_ERROR, msg)
