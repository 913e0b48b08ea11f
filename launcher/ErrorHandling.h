// The launcher's error type, which carries the source position that raised it.
#pragma once

#include <stdexcept>
#include <string>

#include "StringUtils.h"

namespace quavora {

struct SourceCodePos {
    SourceCodePos(const char* file, const char* func, int line) : file(file), func(func), lno(line) {}
    const char* file;
    const char* func;
    int lno;
};

class JpErrorBase {
public:
    virtual const char* rawMessage() const noexcept = 0;
    virtual ~JpErrorBase() = default;
};

template <class Base>
class JpError : public JpErrorBase, public Base {
public:
    // `what()` is "file(line) at function(): message"; `rawMessage()` the message alone.
    JpError(const std::string& message, const SourceCodePos& pos)
        : Base(positioned(message, pos)), raw_(message) {}
    const char* rawMessage() const noexcept override { return raw_.c_str(); }

private:
    static std::string positioned(const std::string& message, const SourceCodePos& pos);
    std::string raw_;
};

std::string positionedMessage(const std::string& message, const SourceCodePos& pos);

template <class Base>
std::string JpError<Base>::positioned(const std::string& message, const SourceCodePos& pos) {
    return positionedMessage(message, pos);
}

JpError<std::runtime_error> makeException(const std::string& message, const SourceCodePos& pos);

// strerror(errno) of the current error number.
std::string lastCRTError();

// Logs "Exception with message '<what>' caught" at error level at `pos`.
void reportError(const SourceCodePos& pos, const std::exception& e);
void reportUnknownError(const SourceCodePos& pos);

}  // namespace quavora

#define QUAVORA_SOURCE_POS ::quavora::SourceCodePos(__FILE__, __func__, __LINE__)
#define QUAVORA_THROW(msg) throw ::quavora::makeException((::quavora::strings::any() << msg).str(), QUAVORA_SOURCE_POS)
