#include "CfgFile.h"

#include <fstream>
#include <optional>

#include "ErrorHandling.h"
#include "Log.h"
#include "StringUtils.h"

namespace quavora {

namespace SectionName {
const CfgFile::SectionName Application("Application");
const CfgFile::SectionName JavaOptions("JavaOptions");
const CfgFile::SectionName AppCDSJavaOptions("AppCDSJavaOptions");
const CfgFile::SectionName AppCDSGenerateCacheJavaOptions("AppCDSGenerateCacheJavaOptions");
const CfgFile::SectionName ArgOptions("ArgOptions");
}  // namespace SectionName

namespace PropertyName {
const CfgFile::PropertyName version("app.version");
const CfgFile::PropertyName mainjar("app.mainjar");
const CfgFile::PropertyName mainmodule("app.mainmodule");
const CfgFile::PropertyName mainclass("app.mainclass");
const CfgFile::PropertyName classpath("app.classpath");
const CfgFile::PropertyName modulepath("app.modulepath");
const CfgFile::PropertyName runtime("app.runtime");
const CfgFile::PropertyName splash("app.splash");
const CfgFile::PropertyName memory("app.memory");
const CfgFile::PropertyName arguments("arguments");
const CfgFile::PropertyName javaOptions("java-options");
}  // namespace PropertyName

namespace {

// Only these names become keys; anything else in the file is dropped.
std::optional<CfgFile::SectionName> knownSection(const std::string& name) {
    for (const auto* s : {&SectionName::Application, &SectionName::JavaOptions, &SectionName::AppCDSJavaOptions,
                          &SectionName::AppCDSGenerateCacheJavaOptions, &SectionName::ArgOptions}) {
        if (name == s->name()) return *s;
    }
    return std::nullopt;
}

std::optional<CfgFile::PropertyName> knownProperty(const std::string& name) {
    for (const auto* p : {&PropertyName::version, &PropertyName::mainjar, &PropertyName::mainmodule,
                          &PropertyName::mainclass, &PropertyName::classpath, &PropertyName::modulepath,
                          &PropertyName::runtime, &PropertyName::splash, &PropertyName::memory,
                          &PropertyName::arguments, &PropertyName::javaOptions}) {
        if (name == p->name()) return *p;
    }
    return std::nullopt;
}

// The first "=" not directly preceded by a backslash, or npos.
std::string::size_type findSeparator(const std::string& line) {
    for (std::string::size_type i = 0; i < line.size(); ++i) {
        if (line[i] == '=' && (i == 0 || line[i - 1] != '\\')) return i;
    }
    return std::string::npos;
}

// Replaces every occurrence of `from` left to right without rescanning the
// inserted text. The result is built in a new string in one pass, so the time
// is linear in the lengths of the text and the result (replacing in place
// would move the rest of the text at every occurrence: quadratic). True when
// anything was replaced.
bool replaceAll(std::string& text, const std::string& from, const std::string& to) {
    std::string::size_type at = text.find(from);
    if (at == std::string::npos) return false;
    std::string out;
    std::string::size_type done = 0;
    for (; at != std::string::npos; at = text.find(from, done)) {
        out.append(text, done, at - done);
        out += to;
        done = at + from.size();
    }
    out.append(text, done, std::string::npos);
    text.swap(out);
    return true;
}

}  // namespace

CfgFile CfgFile::load(const std::string& path) {
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in.is_open()) QUAVORA_THROW("Error opening \"" << path << "\" file: " << lastCRTError());

    CfgFile cfg;
    std::optional<SectionName> section;  // none: an unknown section, or before the first header
    Properties collected;
    const auto storeSection = [&] {
        if (section && !collected.empty()) cfg.data_.insert_or_assign(*section, std::move(collected));
        collected.clear();
    };

    std::string line;
    int lineNumber = 0;
    while (std::getline(in, line)) {
        ++lineNumber;
        // Files as editors write them: a UTF-8 byte-order mark before the
        // first line is no part of it, and a carriage return before the line
        // feed (CR LF line ends) is no part of the value.
        if (lineNumber == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
        if (!in.eof() && !line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.front() == ';') continue;
        if (line.front() == '[') {
            const auto close = line.rfind(']');
            if (close == std::string::npos)
                QUAVORA_THROW("Error parsing [" << path << "] file at " << lineNumber << ": Missing ']' character");
            storeSection();
            section = knownSection(line.substr(1, close - 1));
            continue;
        }
        if (!section) continue;
        const auto separator = findSeparator(line);
        const std::string name = line.substr(0, separator);
        const auto property = knownProperty(name);
        if (!property) continue;
        collected[*property].push_back(separator == std::string::npos ? std::string() : line.substr(separator + 1));
    }
    if (!in.eof()) QUAVORA_THROW("Failed to read \"" << path << "\" file up to the end: " << lastCRTError());
    storeSection();
    return cfg;
}

CfgFile CfgFile::expandMacros(const Macros& macros) const {
    // Passes repeat until nothing changes. A replacement that contains a macro
    // name would never settle, so the passes stop after one more than the number
    // of macros: enough for every chain of macros that does settle.
    const std::size_t maxPasses = macros.size() + 1;
    CfgFile copy(*this);
    for (auto& [section, properties] : copy.data_) {
        for (auto& [name, values] : properties) {
            for (auto& value : values) {
                for (std::size_t pass = 0; pass < maxPasses; ++pass) {
                    const std::string before = value;
                    bool replaced = false;
                    for (const auto& [macro, replacement] : macros) {
                        if (!macro.empty()) replaced = replaceAll(value, macro, replacement) || replaced;
                    }
                    if (!replaced || value == before) break;
                }
            }
        }
    }
    return copy;
}

const CfgFile::Properties& CfgFile::getProperties(const SectionName& section) const {
    static const Properties empty;
    const auto it = data_.find(section);
    return it == data_.end() ? empty : it->second;
}

void CfgFile::setPropertyValue(const SectionName& section, const PropertyName& property,
                               const std::vector<std::string>& values) {
    data_[section][property] = values;
}

std::string CfgFile::asString(const Properties::value_type& property) {
    return property.second.empty() ? std::string() : property.second.back();
}

std::string CfgFile::asPathList(const Properties::value_type& property) {
    return strings::join(property.second, ":");
}

}  // namespace quavora
